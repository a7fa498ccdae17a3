// The sizes and offsets the driver's tables, requests and buffers rely on,
// checked in every build: against the stand-in in the Linux builds and
// against the platform's own headers in the Windows builds.
#include "driver/adapter/camera_state.h"
#include "driver/adapter/stream_descriptors.h"

namespace {

// A layout that holds pointers: its value on x86, and on x64.
constexpr size_t ByTarget(size_t x86, size_t x64)
{
    return sizeof(void*) == 4 ? x86 : x64;
}

}  // namespace

static_assert(sizeof(HW_INITIALIZATION_DATA) == ByTarget(60, 88));
static_assert(offsetof(HW_INITIALIZATION_DATA, HwReceivePacket) == ByTarget(8, 16));
static_assert(offsetof(HW_INITIALIZATION_DATA, DeviceExtensionSize) == ByTarget(20, 40));
static_assert(sizeof(HW_STREAM_INFORMATION) == ByTarget(80, 136));
static_assert(offsetof(HW_STREAM_INFORMATION, StreamFormatsArray) == 16);
static_assert(offsetof(HW_STREAM_INFORMATION, Name) == ByTarget(56, 96));
static_assert(sizeof(HW_STREAM_HEADER) == ByTarget(40, 72));
static_assert(sizeof(HW_STREAM_OBJECT) == ByTarget(68, 104));
static_assert(sizeof(HW_STREAM_REQUEST_BLOCK) == ByTarget(76, 128));
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, Status) == 8);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, StreamObject) == ByTarget(12, 16));
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, HwDeviceExtension) == ByTarget(16, 24));
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, CommandData) == ByTarget(24, 40));
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, NumberOfBuffers) == ByTarget(28, 48));
static_assert(sizeof(STREAM_DATA_INTERSECT_INFO) == ByTarget(16, 32));
static_assert(sizeof(STREAM_PROPERTY_DESCRIPTOR) == ByTarget(20, 32));
// The format and property structures hold no pointers.
static_assert(sizeof(KSDATAFORMAT) == 64);
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88);
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296);
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);
static_assert(sizeof(KSPROPERTY) == 24);
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S) == 32);
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S) == 56);
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S) == 32);
static_assert(sizeof(KSSTREAM_HEADER) == ByTarget(48, 56));
static_assert(offsetof(KSSTREAM_HEADER, PresentationTime) == 8);
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40);
static_assert(offsetof(KSSTREAM_HEADER, OptionsFlags) == ByTarget(44, 48));
static_assert(sizeof(KS_FRAME_INFO) == ByTarget(64, 72));
static_assert(offsetof(KS_FRAME_INFO, PictureNumber) == 8);
static_assert(offsetof(KS_FRAME_INFO, DropCount) == 16);
static_assert(sizeof(_URB_PIPE_REQUEST) == ByTarget(24, 40));
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == ByTarget(72, 128));
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == ByTarget(24, 36));
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer) == ByTarget(28, 40));
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL) == ByTarget(32, 48));
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == ByTarget(80, 136));
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer) == ByTarget(28, 40));
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index) == ByTarget(74, 130));
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(sizeof(FrameJob) == ByTarget(16, 32));

#if UINTPTR_MAX == 0xFFFFFFFFu
// What the driver embeds in its records, and the fields it reads and writes
// in the platform's objects without a call: in the 32-bit stand-in these have
// the platform's sizes and offsets, so that the loaded Windows binary and the
// stand-in agree on them (and the device extension has one size in both).
static_assert(sizeof(KEVENT) == 16);
static_assert(sizeof(KSEMAPHORE) == 20);
static_assert(sizeof(KTIMER) == 40);
static_assert(sizeof(KDPC) == 32);
static_assert(sizeof(KSPIN_LOCK) == 4);
static_assert(sizeof(KFLOATING_SAVE) == 32);
static_assert(sizeof(LARGE_INTEGER) == 8 && alignof(LARGE_INTEGER) == 8);
static_assert(sizeof(IO_STATUS_BLOCK) == 8 && offsetof(IO_STATUS_BLOCK, Information) == 4);
static_assert(sizeof(UNICODE_STRING) == 8 && offsetof(UNICODE_STRING, Buffer) == 4);
static_assert(sizeof(OBJECT_ATTRIBUTES) == 24 && offsetof(OBJECT_ATTRIBUTES, ObjectName) == 8 &&
              offsetof(OBJECT_ATTRIBUTES, Attributes) == 12);
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48 && offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12 &&
              offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);
static_assert(sizeof(IO_STACK_LOCATION) == 36);
static_assert(offsetof(IO_STACK_LOCATION, Control) == 3 && offsetof(IO_STACK_LOCATION, Parameters) == 4);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 12 &&
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument1) == 4);
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 20 && offsetof(IO_STACK_LOCATION, CompletionRoutine) == 28 &&
              offsetof(IO_STACK_LOCATION, Context) == 32);
static_assert(sizeof(IRP) == 112);
static_assert(offsetof(IRP, IoStatus) == 24 && offsetof(IRP, PendingReturned) == 33 &&
              offsetof(IRP, StackCount) == 34 && offsetof(IRP, CurrentLocation) == 35 && offsetof(IRP, Cancel) == 36);
static_assert(offsetof(IRP, UserIosb) == 40 && offsetof(IRP, UserEvent) == 44 && offsetof(IRP, UserBuffer) == 60);
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 96);
static_assert(offsetof(DEVICE_OBJECT, DriverObject) == 8 && offsetof(DEVICE_OBJECT, DeviceExtension) == 40 &&
              offsetof(DEVICE_OBJECT, StackSize) == 48);
static_assert(offsetof(DRIVER_OBJECT, DriverExtension) == 24 && offsetof(DRIVER_OBJECT, MajorFunction) == 56);
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == 72 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, PhysicalDeviceObject) == 12 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, RealPhysicalDeviceObject) == 64 &&
              offsetof(PORT_CONFIGURATION_INFORMATION, StreamDescriptorSize) == 48);
static_assert(sizeof(HW_STREAM_REQUEST_BLOCK) == 76 && offsetof(HW_STREAM_REQUEST_BLOCK, CommandData) == 24 &&
              offsetof(HW_STREAM_REQUEST_BLOCK, Irp) == 44 &&
              offsetof(HW_STREAM_REQUEST_BLOCK, NumberOfBytesToTransfer) == 56);
static_assert(sizeof(HW_STREAM_OBJECT) == 68 && offsetof(HW_STREAM_OBJECT, ReceiveDataPacket) == 12 &&
              offsetof(HW_STREAM_OBJECT, HwDeviceExtension) == 40);
static_assert(sizeof(HW_TIME_CONTEXT) == 32 && offsetof(HW_TIME_CONTEXT, Time) == 16);
static_assert(sizeof(STREAM_PROPERTY_DESCRIPTOR) == 20 && sizeof(STREAM_DATA_INTERSECT_INFO) == 16);
static_assert(sizeof(KSPROPERTY_ITEM) == 40 && sizeof(KSPROPERTY_SET) == 20 && sizeof(KSTOPOLOGY) == 32);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20 && sizeof(USBD_INTERFACE_INFORMATION) == 36);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 24);
#endif

// The values of what the binary and the platform exchange as numbers.
static_assert(SRB_READ_DATA == 0 && SRB_SET_STREAM_STATE == 3 && SRB_INDICATE_MASTER_CLOCK == 7 &&
              SRB_PROPOSE_DATA_FORMAT == 10 && SRB_SET_DATA_FORMAT == 13 && SRB_END_FLUSH == 16);
static_assert(SRB_GET_STREAM_INFO == 0x100 && SRB_INITIALIZE_DEVICE == 0x107 && SRB_UNINITIALIZE_DEVICE == 0x109 &&
              SRB_GET_DATA_INTERSECTION == 0x10C && SRB_SURPRISE_REMOVAL == 0x10E);
static_assert(ReadyForNextDeviceRequest == 0 && DeviceRequestComplete == 1);
static_assert(ReadyForNextStreamDataRequest == 0 && ReadyForNextStreamControlRequest == 1 &&
              StreamRequestComplete == 3);
static_assert(TIME_GET_STREAM_TIME == 0 && TIME_READ_ONBOARD_CLOCK == 1);
static_assert(KSSTATE_STOP == 0 && KSSTATE_ACQUIRE == 1 && KSSTATE_PAUSE == 2 && KSSTATE_RUN == 3);
static_assert(KSPIN_DATAFLOW_IN == 1 && KSPIN_DATAFLOW_OUT == 2);
static_assert(NonPagedPool == 0 && NotificationEvent == 0 && SynchronizationEvent == 1);
static_assert(CriticalWorkQueue == 0 && DelayedWorkQueue == 1 && Executive == 0 && WaitAll == 0 && WaitAny == 1);
static_assert(KeyValuePartialInformation == 2 && UsbdPipeTypeBulk == 2);
