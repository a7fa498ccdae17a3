// Stand-in for the kernel streaming definitions the driver uses: data
// formats and ranges, video information headers, property sets and items,
// allocator framing, stream headers and frame information, stream states,
// and the published GUIDs.
#pragma once

#include "platform/kernel.h"

// GUIDs from their registry text form, at compile time.
constexpr GUID MakeGuid(ULONG d1, USHORT d2, USHORT d3, UCHAR a, UCHAR b, UCHAR c, UCHAR d, UCHAR e, UCHAR f, UCHAR g,
                        UCHAR h)
{
    return GUID{d1, d2, d3, {a, b, c, d, e, f, g, h}};
}

// Declared inline so that every source file including this header shares one object, with one
// address for tables that point to it.
inline constexpr GUID KSDATAFORMAT_TYPE_VIDEO =
    MakeGuid(0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_RGB24 =
    MakeGuid(0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
inline constexpr GUID KSDATAFORMAT_SPECIFIER_VIDEOINFO =
    MakeGuid(0x05589F80, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
inline constexpr GUID KSDATAFORMAT_SPECIFIER_ANALOGVIDEO =
    MakeGuid(0x0482DDE0, 0x7817, 0x11CF, 0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65);
// Wildcards exist for callers; the driver honours none of them.
inline constexpr GUID KSDATAFORMAT_TYPE_WILDCARD =
    MakeGuid(0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
inline constexpr GUID PINNAME_VIDEO_CAPTURE =
    MakeGuid(0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
inline constexpr GUID KSMEDIUMSETID_Standard =
    MakeGuid(0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
inline constexpr GUID KSCATEGORY_VIDEO =
    MakeGuid(0x6994AD05, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
inline constexpr GUID KSCATEGORY_CAPTURE =
    MakeGuid(0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
inline constexpr GUID KSPROPSETID_Connection =
    MakeGuid(0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
inline constexpr GUID PROPSETID_VIDCAP_DROPPEDFRAMES =
    MakeGuid(0xC6E13344, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);
inline constexpr GUID PROPSETID_VIDCAP_VIDEOCONTROL =
    MakeGuid(0x6A2E0670, 0x28E4, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);

// --------------------------------------------------------------- states
enum KSSTATE { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };
typedef KSSTATE* PKSSTATE;

// Seen from the pin: data of a capture pin flows out. Neither value is zero, so a zeroed field is
// no valid direction.
enum KSPIN_DATAFLOW { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };

// --------------------------------------------------------------- formats
struct KSDATAFORMAT {
    // Size in bytes of the whole format, including the block that follows this base: 152 for a
    // KS_DATAFORMAT_VIDEOINFOHEADER, not 64.
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    // Tells which block follows the base; with KSDATAFORMAT_SPECIFIER_VIDEOINFO it is a
    // KS_VIDEOINFOHEADER. Check this and FormatSize before casting to the larger type.
    GUID Specifier;
};
// A range starts with the same base as a format, so code can compare the GUIDs of both directly.
typedef KSDATAFORMAT KSDATARANGE;
typedef KSDATAFORMAT* PKSDATAFORMAT;
typedef KSDATARANGE* PKSDATARANGE;
// Four ULONGs and three GUIDs: 16 + 48 = 64. These checks pin layouts that are exchanged as raw
// bytes, so members must not be added or reordered.
static_assert(sizeof(KSDATAFORMAT) == 64);

struct KS_BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // positive: bottom-up
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);
// Uncompressed RGB, the value for biCompression.
constexpr DWORD KS_BI_RGB = 0;

struct KS_VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // Frame duration in 100 ns units, so a larger value means a slower rate: 400000 is 25 frames
    // per second.
    REFERENCE_TIME AvgTimePerFrame;
    KS_BITMAPINFOHEADER bmiHeader;
};
// Two RECTs of 16 bytes, two DWORDs and the 8-byte time: 32 + 8 + 8 = 48. The 40-byte bitmap
// header then brings the total to 88.
static_assert(offsetof(KS_VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88);

struct KS_DATAFORMAT_VIDEOINFOHEADER {
    KSDATAFORMAT DataFormat;
    KS_VIDEOINFOHEADER VideoInfoHeader;
};
// The video block directly follows the base without padding: 64 + 88 = 152.
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);

struct KS_VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    int CropGranularityX;
    int CropGranularityY;
    int CropAlignX;
    int CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    int OutputGranularityX;
    int OutputGranularityY;
    int StretchTapsX;
    int StretchTapsY;
    int ShrinkTapsX;
    int ShrinkTapsY;
    // Also durations in 100 ns units, so the minimum interval belongs to the highest frame rate.
    LONGLONG MinFrameInterval;
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
};
// The members before MinFrameInterval take 100 bytes; 4 bytes of padding put it at 104, and the
// last 24 bytes give 128. This holds only where LONGLONG is aligned to 8.
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);

struct KS_DATARANGE_VIDEO {
    KSDATARANGE DataRange;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG StreamDescriptionFlags;
    ULONG MemoryAllocationFlags;
    KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
    KS_VIDEOINFOHEADER VideoInfoHeader;
};
// The base and four 4-byte members, 64 + 16 = 80. Adding 128 for the caps and 88 for the video
// header gives 296.
static_assert(offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80);
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296);

// ------------------------------------------------------------- properties
struct KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
typedef KSIDENTIFIER* PKSIDENTIFIER;
// Property requests and pin mediums are the same set, id and flags triple, so the types are
// interchangeable to the compiler.
typedef KSIDENTIFIER KSPROPERTY;
typedef KSPROPERTY* PKSPROPERTY;
typedef KSIDENTIFIER KSPIN_MEDIUM;
static_assert(sizeof(KSPROPERTY) == 24);

// Carried in the Flags of a KSPROPERTY to tell a read from a write.
constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;

typedef NTSTATUS(NTAPI* PFNKSHANDLER)(PIRP irp, PKSIDENTIFIER request, PVOID data);

// The stream class fills in handlers itself: a minidriver's item declares
// only whether reading and writing are supported, in the place of each
// handler.
struct KSPROPERTY_ITEM {
    ULONG PropertyId;
    // Both members start at the same address, so an item filled in through GetSupported must not
    // have its handler called. A plain braced initialiser sets the first member, the pointer; the
    // flag needs a designator or an assignment.
    union {
        PFNKSHANDLER GetPropertyHandler;
        BOOLEAN GetSupported;
    };
    // Smallest accepted sizes in bytes: this one for the request structure, MinData for the data
    // that goes with it.
    ULONG MinProperty;
    ULONG MinData;
    union {
        PFNKSHANDLER SetPropertyHandler;
        BOOLEAN SetSupported;
    };
    const void* Values;
    ULONG RelationsCount;
    const void* Relations;
    const void* SupportHandler;
    ULONG SerializedSize;
};

// Only points to its GUID and item table, which must stay alive as long as the set is in use.
// PropertiesCount has to match the length of the table.
struct KSPROPERTY_SET {
    const GUID* Set;
    ULONG PropertiesCount;
    const KSPROPERTY_ITEM* PropertyItem;
    ULONG FastIoCount;
    const void* FastIoTable;
};
typedef KSPROPERTY_SET* PKSPROPERTY_SET;

struct KSTOPOLOGY {
    ULONG CategoriesCount;
    const GUID* Categories;
    ULONG TopologyNodesCount;
    const GUID* TopologyNodes;
    ULONG TopologyConnectionsCount;
    const void* TopologyConnections;
    // Has no count of its own: it runs parallel to TopologyNodes and shares TopologyNodesCount.
    const GUID* TopologyNodesNames;
    ULONG Reserved;
};
typedef KSTOPOLOGY* PKSTOPOLOGY;

// Connection set
constexpr ULONG KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3;
// Separate bits, to be combined in RequirementsFlags.
constexpr ULONG KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER = 0x00000001;
constexpr ULONG KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY = 0x00000002;
constexpr ULONG KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY = 0x80000000;
struct KSALLOCATOR_FRAMING {
    ULONG RequirementsFlags;
    ULONG PoolType;
    ULONG Frames;
    // Bytes per frame, while Frames is a number of buffers.
    ULONG FrameSize;
    ULONG FileAlignment;
    ULONG Reserved;
};
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);

// Dropped-frames set
constexpr ULONG KSPROPERTY_DROPPEDFRAMES_CURRENT = 0;
// The suffix keeps the structure apart from the constant of the same name, which is the property
// id. The request comes first, so a pointer to it is also a pointer to the whole structure.
struct KSPROPERTY_DROPPEDFRAMES_CURRENT_S {
    KSPROPERTY Property;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    ULONG AverageFrameSize;
};
// The members end at 44; the alignment of LONGLONG rounds the size up to 48.
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);

// Video control set
constexpr ULONG KSPROPERTY_VIDEOCONTROL_CAPS = 0;
constexpr ULONG KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE = 1;
constexpr ULONG KSPROPERTY_VIDEOCONTROL_FRAME_RATES = 2;
constexpr ULONG KSPROPERTY_VIDEOCONTROL_MODE = 3;
// One bit used both in VideoControlCaps, for what is supported, and in Mode, for what is switched
// on.
constexpr ULONG KS_VideoControlFlag_FlipVertical = 0x0002;
struct KSPROPERTY_VIDEOCONTROL_CAPS_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG VideoControlCaps;
};
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S) == 32);
struct KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG RangeIndex;
    SIZE Dimensions;
    // Despite the name this is a frame duration in 100 ns units, as is the maximum rate below.
    LONGLONG CurrentActualFrameRate;
    LONGLONG CurrentMaxAvailableFrameRate;
};
// 24 for the request, 8 for the two indexes, 8 for the dimensions and 16 for the rates make 56.
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S) == 56);
struct KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG RangeIndex;
    SIZE Dimensions;
};
struct KSPROPERTY_VIDEOCONTROL_MODE_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG Mode;
};
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S) == 32);

// --------------------------------------------------- stream headers, frames
struct KSTIME {
    // Counts units of Numerator / Denominator times 100 ns; with both at 1, Time is in 100 ns
    // units. A zero Denominator gives no usable time.
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
};

constexpr ULONG KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT = 0x00000001;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_PREROLL = 0x00000002;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY = 0x00000004;
// PresentationTime is meaningful only with this bit set, and Duration only with
// KSSTREAM_HEADER_OPTIONSF_DURATIONVALID.
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEVALID = 0x00000010;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DURATIONVALID = 0x00000100;

struct KSSTREAM_HEADER {
    // Covers this header and any extension behind it: with a KS_FRAME_INFO attached on a 32-bit
    // build, 48 + 64 = 112.
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    // Capacity of the buffer at Data in bytes; DataUsed is the part that holds data and must not
    // exceed it.
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
};
typedef KSSTREAM_HEADER* PKSSTREAM_HEADER;

struct KS_FRAME_INFO {
    // Size of this structure itself, which lies directly behind its KSSTREAM_HEADER.
    ULONG ExtendedHeaderSize;
    DWORD dwFrameFlags;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    HANDLE hDirectDraw;
    HANDLE hSurfaceHandle;
    RECT DirectDrawRect;
    DWORD Reserved1;
    DWORD Reserved2;
    DWORD Reserved3;
    DWORD Reserved4;
};
typedef KS_FRAME_INFO* PKS_FRAME_INFO;
#if UINTPTR_MAX == 0xFFFFFFFFu
// Checked only where pointers are 4 bytes wide, since Data and the two handles make both
// structures larger on 64-bit builds.
static_assert(sizeof(KSSTREAM_HEADER) == 48);
static_assert(sizeof(KS_FRAME_INFO) == 64);
#endif
