// The static description of the filter and its one capture pin: stream
// header, stream information, stream object template, topology, medium, the
// four RGB24 formats and the property-set tables; and the three routines that
// work on formats.
//
// All tables are constant. Stream requests (stream_requests.cpp) use the
// template and VerifyStreamFormat; the property handlers use the property ids.
#pragma once

#include "driver/camera_interface.h"

constexpr ULONG kDevicePropertySetCount = 2;
constexpr ULONG kStreamPropertySetCount = 3;

// The ranges of kStreamFormatSizes, in its order. StreamFormats points at
// the DataRange of each.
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
