// The static description of the filter and its one capture pin: stream
// header, stream information, stream object template, topology, medium, the
// four RGB24 formats and the property-set tables; and the three routines that
// work on formats.
//
// All tables are constant. Stream requests (stream_requests.cpp) use the
// template and VerifyStreamFormat; the property handlers use the property ids.
#pragma once

#include "platform/ks.h"
#include "platform/stream_class.h"

// The driver's own property set of 38 camera settings, each one ULONG.
// In memory: 30 91 8D 1F 21 AB FE 48 01 00 51 9E BA ED 4B 67.
inline constexpr GUID PROPSETID_CAMERA_SETTINGS =
    {0x1F8D9130, 0xAB21, 0x48FE, {0x01, 0x00, 0x51, 0x9E, 0xBA, 0xED, 0x4B, 0x67}};
constexpr ULONG kCameraSettingsCount = 38;

constexpr ULONG kStreamFormatCount = 4;
constexpr ULONG kDevicePropertySetCount = 2;
constexpr ULONG kStreamPropertySetCount = 3;
constexpr LONGLONG kDefaultFrameInterval = 250000;  // 25 ms in 100 ns units
// The frame intervals every format advertises, in 100 ns units.
constexpr LONGLONG kMinFrameInterval = 50000;     // 5 ms
constexpr LONGLONG kMaxFrameInterval = 10000000;  // 1 s

// The formats in order of preference: 1280 x 1024, 1024 x 768, 800 x 600,
// 640 x 480. StreamFormats points at the DataRange of each.
extern const KS_DATARANGE_VIDEO StreamFormatRanges[kStreamFormatCount];
extern const PKSDATAFORMAT StreamFormats[kStreamFormatCount];

extern const KSPROPERTY_SET DevicePropertySets[kDevicePropertySetCount];
extern const KSPROPERTY_SET StreamPropertySets[kStreamPropertySetCount];
extern const KSTOPOLOGY FilterTopology;
extern const KSPIN_MEDIUM CaptureMedium;
extern const HW_STREAM_HEADER StreamHeader;
extern const HW_STREAM_INFORMATION StreamInformation;
// The members OpenStream copies into the pin's stream object.
extern const HW_STREAM_OBJECT StreamObjectTemplate;

// SRB_GET_STREAM_INFO: fills the descriptor in CommandData.StreamBuffer, which
// the stream class sized from StreamDescriptorSize (one header, one stream).
VOID GetStreamInfo(PHW_STREAM_REQUEST_BLOCK srb);

// TRUE when the three GUIDs are equal (all 16 bytes, no wildcards) and, if
// compareSizes, the FormatSize too. Reads only the KSDATAFORMAT parts.
BOOLEAN FormatMatchesRange(const KSDATAFORMAT* format, const KSDATARANGE* range, BOOLEAN compareSizes);

// TRUE when the format names RGB24 video-info (or analog video) of one of the
// stream's formats. The frame size is judged by format application.
BOOLEAN VerifyStreamFormat(const KSDATAFORMAT* format, ULONG streamNumber);

// SRB_GET_DATA_INTERSECTION: sets the SRB's Status and ActualBytesTransferred
// and returns whether a format (or its size) was written.
BOOLEAN IntersectDataRange(PHW_STREAM_REQUEST_BLOCK srb);
