// The sizes the driver's tables, requests and buffers rely on, checked in
// every build: the 32-bit ones against the stand-in in the i686 Linux build
// and against the platform's own headers in the x86 Windows build, the
// 64-bit ones against the stand-in in the 64-bit Linux builds and against
// the platform's headers in the x64 Windows build.
#include "driver/adapter/camera_state.h"
#include "driver/adapter/stream_descriptors.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HW_INITIALIZATION_DATA) == 60);
static_assert(sizeof(HW_STREAM_INFORMATION) == 80);
static_assert(sizeof(HW_STREAM_HEADER) == 40);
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
static_assert(sizeof(KSSTREAM_HEADER) == 48);
static_assert(sizeof(KS_FRAME_INFO) == 64);
static_assert(sizeof(_URB_PIPE_REQUEST) == 24);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 72);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 80);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(sizeof(FrameJob) == 16);
#else
static_assert(sizeof(HW_INITIALIZATION_DATA) == 88);
static_assert(offsetof(HW_INITIALIZATION_DATA, HwReceivePacket) == 16);
static_assert(offsetof(HW_INITIALIZATION_DATA, DeviceExtensionSize) == 40);
static_assert(sizeof(HW_STREAM_INFORMATION) == 136);
static_assert(offsetof(HW_STREAM_INFORMATION, StreamFormatsArray) == 16);
static_assert(offsetof(HW_STREAM_INFORMATION, Name) == 96);
static_assert(sizeof(HW_STREAM_HEADER) == 72);
static_assert(sizeof(HW_STREAM_OBJECT) == 104);
static_assert(sizeof(HW_STREAM_REQUEST_BLOCK) == 128);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, Status) == 8);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, StreamObject) == 16);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, HwDeviceExtension) == 24);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, CommandData) == 40);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, NumberOfBuffers) == 48);
static_assert(sizeof(STREAM_DATA_INTERSECT_INFO) == 32);
static_assert(sizeof(STREAM_PROPERTY_DESCRIPTOR) == 32);
// The format and property structures hold no pointers: the same as on x86.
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
static_assert(sizeof(KSSTREAM_HEADER) == 56);
static_assert(offsetof(KSSTREAM_HEADER, PresentationTime) == 8);
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40);
static_assert(offsetof(KSSTREAM_HEADER, OptionsFlags) == 48);
static_assert(sizeof(KS_FRAME_INFO) == 72);
static_assert(offsetof(KS_FRAME_INFO, PictureNumber) == 8);
static_assert(offsetof(KS_FRAME_INFO, DropCount) == 16);
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 36);
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer) == 40);
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL) == 48);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer) == 40);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(sizeof(FrameJob) == 32);
#endif
