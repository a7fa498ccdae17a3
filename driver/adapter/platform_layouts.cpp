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
