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

// What the driver embeds in its records, and the fields it reads and writes
// in the platform's objects without a call: in the stand-in these have the
// platform's sizes and offsets of the build's target, so that the loaded
// Windows binary of that target and the stand-in agree on them (and the
// device extension has one size in both).
static_assert(sizeof(KEVENT) == ByTarget(16, 24));
static_assert(sizeof(KSEMAPHORE) == ByTarget(20, 32));
static_assert(sizeof(KTIMER) == ByTarget(40, 64));
static_assert(sizeof(KDPC) == ByTarget(32, 64));
static_assert(sizeof(KSPIN_LOCK) == sizeof(void*));
static_assert(sizeof(LARGE_INTEGER) == 8 && alignof(LARGE_INTEGER) == 8);
static_assert(sizeof(IO_STATUS_BLOCK) == ByTarget(8, 16) && offsetof(IO_STATUS_BLOCK, Information) == ByTarget(4, 8));
static_assert(sizeof(UNICODE_STRING) == ByTarget(8, 16) && offsetof(UNICODE_STRING, Buffer) == ByTarget(4, 8));
static_assert(sizeof(OBJECT_ATTRIBUTES) == ByTarget(24, 48) &&
              offsetof(OBJECT_ATTRIBUTES, ObjectName) == ByTarget(8, 16) &&
              offsetof(OBJECT_ATTRIBUTES, Attributes) == ByTarget(12, 24));
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48 && offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12 &&
              offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);
static_assert(sizeof(IO_STACK_LOCATION) == ByTarget(36, 72));
static_assert(offsetof(IO_STACK_LOCATION, Control) == 3 && offsetof(IO_STACK_LOCATION, Parameters) == ByTarget(4, 8));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == ByTarget(12, 24) &&
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument1) == ByTarget(4, 8));
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == ByTarget(20, 40) &&
              offsetof(IO_STACK_LOCATION, CompletionRoutine) == ByTarget(28, 56) &&
              offsetof(IO_STACK_LOCATION, Context) == ByTarget(32, 64));
static_assert(offsetof(IRP, IoStatus) == ByTarget(24, 48) && offsetof(IRP, PendingReturned) == ByTarget(33, 65) &&
              offsetof(IRP, StackCount) == ByTarget(34, 66) && offsetof(IRP, CurrentLocation) == ByTarget(35, 67) &&
              offsetof(IRP, Cancel) == ByTarget(36, 68));
static_assert(offsetof(IRP, UserIosb) == ByTarget(40, 72) && offsetof(IRP, UserEvent) == ByTarget(44, 80) &&
              offsetof(IRP, UserBuffer) == ByTarget(60, 112));
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == ByTarget(96, 184));
static_assert(offsetof(DEVICE_OBJECT, DriverObject) == ByTarget(8, 8) &&
              offsetof(DEVICE_OBJECT, DeviceExtension) == ByTarget(40, 64) &&
              offsetof(DEVICE_OBJECT, StackSize) == ByTarget(48, 76));
static_assert(offsetof(DRIVER_OBJECT, DriverExtension) == ByTarget(24, 48) &&
              offsetof(DRIVER_OBJECT, MajorFunction) == ByTarget(56, 112));
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == ByTarget(72, 120) &&
              offsetof(PORT_CONFIGURATION_INFORMATION, PhysicalDeviceObject) == ByTarget(12, 24) &&
              offsetof(PORT_CONFIGURATION_INFORMATION, RealPhysicalDeviceObject) == ByTarget(64, 104) &&
              offsetof(PORT_CONFIGURATION_INFORMATION, StreamDescriptorSize) == ByTarget(48, 72));
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, Irp) == ByTarget(44, 72) &&
              offsetof(HW_STREAM_REQUEST_BLOCK, NumberOfBytesToTransfer) == ByTarget(56, 96));
static_assert(offsetof(HW_STREAM_OBJECT, ReceiveDataPacket) == ByTarget(12, 16) &&
              offsetof(HW_STREAM_OBJECT, HwDeviceExtension) == ByTarget(40, 64));
static_assert(sizeof(HW_TIME_CONTEXT) == ByTarget(32, 40) && offsetof(HW_TIME_CONTEXT, Time) == ByTarget(16, 24));
static_assert(sizeof(KSPROPERTY_ITEM) == ByTarget(40, 72) && sizeof(KSPROPERTY_SET) == ByTarget(20, 40) &&
              sizeof(KSTOPOLOGY) == ByTarget(32, 64));
static_assert(sizeof(USBD_PIPE_INFORMATION) == ByTarget(20, 24) &&
              sizeof(USBD_INTERFACE_INFORMATION) == ByTarget(36, 48));
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == ByTarget(24, 40));
#if UINTPTR_MAX == 0xFFFFFFFFu
// x86 only. An IRP: the stand-in keeps its own bookkeeping in the room of
// the platform's x86 tail; on x64 it needs 8 bytes more than the
// platform's 208, which nothing relies on (the driver never embeds an IRP
// or takes its size). The floating point save: x64 code makes none (its
// binary has no save, the seam's is a four-byte stub), while the 64-bit
// stand-in keeps the x86 rules for the Linux build.
static_assert(sizeof(IRP) == 112);
static_assert(sizeof(KFLOATING_SAVE) == 32);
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
