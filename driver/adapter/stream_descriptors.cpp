#include "driver/adapter/stream_descriptors.h"

#include <cstring>

#include "driver/adapter/stream_requests.h"

namespace {

constexpr KS_DATARANGE_VIDEO MakeRgb24Range(LONG width, LONG height)
{
    const ULONG imageBytes = ULONG(width) * ULONG(height) * 3;
    KS_DATARANGE_VIDEO r{};
    r.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    r.DataRange.SampleSize = imageBytes;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_RGB24;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    r.bFixedSizeSamples = TRUE;
    r.bTemporalCompression = TRUE;

    KS_VIDEO_STREAM_CONFIG_CAPS& caps = r.ConfigCaps;
    caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = SIZE{width, height};
    caps.MinOutputSize = caps.MaxOutputSize = SIZE{width, height};
    caps.CropGranularityX = caps.CropGranularityY = 1;
    caps.CropAlignX = caps.CropAlignY = 1;
    caps.OutputGranularityX = caps.OutputGranularityY = 1;
    caps.MinFrameInterval = kMinFrameInterval;
    caps.MaxFrameInterval = kMaxFrameInterval;
    caps.MinBitsPerSecond = LONG(imageBytes * 8);
    caps.MaxBitsPerSecond = LONG(imageBytes * 8 * 6);

    KS_VIDEOINFOHEADER& info = r.VideoInfoHeader;
    // Three bytes per pixel at 30 frames per second (not 24 bits times 30).
    info.dwBitRate = ULONG(width) * ULONG(height) * 90;
    info.AvgTimePerFrame = kDefaultFrameInterval;
    info.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // positive: bottom-up
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = KS_BI_RGB;
    info.bmiHeader.biSizeImage = imageBytes;
    return r;
}

// The stream class serves the properties itself: an item says only whether
// its property can be read (always) and written.
constexpr KSPROPERTY_ITEM PropertyItem(ULONG id, BOOLEAN settable, ULONG minProperty, ULONG minData,
                                       ULONG serializedSize = 0)
{
    return {.PropertyId = id,
            .GetSupported = TRUE,
            .MinProperty = minProperty,
            .MinData = minData,
            .SetSupported = settable,
            .Values = nullptr,
            .RelationsCount = 0,
            .Relations = nullptr,
            .SupportHandler = nullptr,
            .SerializedSize = serializedSize};
}

const KSPROPERTY_ITEM VideoControlItems[] = {
    PropertyItem(KSPROPERTY_VIDEOCONTROL_CAPS, FALSE, sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S),
                 sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S)),
    PropertyItem(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, FALSE, sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S),
                 sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S)),
    // The answer is a KSMULTIPLE_ITEM header (count and size) followed by the rates.
    PropertyItem(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, FALSE, sizeof(KSPROPERTY), 2 * sizeof(ULONG)),
    PropertyItem(KSPROPERTY_VIDEOCONTROL_MODE, TRUE, sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S),
                 sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S)),
};

constexpr KSPROPERTY_ITEM CameraSettingItem(ULONG id)
{
    return PropertyItem(id, TRUE, sizeof(KSPROPERTY), sizeof(ULONG), sizeof(ULONG));
}

// Ids 0 to 37, with 33 listed before 32.
const KSPROPERTY_ITEM CameraSettingsItems[kCameraSettingsCount] = {
    CameraSettingItem(0),  CameraSettingItem(1),  CameraSettingItem(2),  CameraSettingItem(3),  CameraSettingItem(4),
    CameraSettingItem(5),  CameraSettingItem(6),  CameraSettingItem(7),  CameraSettingItem(8),  CameraSettingItem(9),
    CameraSettingItem(10), CameraSettingItem(11), CameraSettingItem(12), CameraSettingItem(13), CameraSettingItem(14),
    CameraSettingItem(15), CameraSettingItem(16), CameraSettingItem(17), CameraSettingItem(18), CameraSettingItem(19),
    CameraSettingItem(20), CameraSettingItem(21), CameraSettingItem(22), CameraSettingItem(23), CameraSettingItem(24),
    CameraSettingItem(25), CameraSettingItem(26), CameraSettingItem(27), CameraSettingItem(28), CameraSettingItem(29),
    CameraSettingItem(30), CameraSettingItem(31), CameraSettingItem(33), CameraSettingItem(32), CameraSettingItem(34),
    CameraSettingItem(35), CameraSettingItem(36), CameraSettingItem(37),
};

const KSPROPERTY_ITEM ConnectionItems[] = {
    PropertyItem(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, FALSE, sizeof(KSPROPERTY), sizeof(KSALLOCATOR_FRAMING)),
};

const KSPROPERTY_ITEM DroppedFramesItems[] = {
    PropertyItem(KSPROPERTY_DROPPEDFRAMES_CURRENT, FALSE, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
                 sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)),
};

template <typename T, ULONG N>
constexpr ULONG CountOf(const T (&)[N])
{
    return N;
}

const GUID FilterCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};

// Bytes of a format built from a range whose bitmap header is biSize long:
// the KSDATAFORMAT, the video information header up to its bitmap header,
// then the bitmap header.
constexpr ULONG FormatBytesFor(ULONG biSize)
{
    return sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, bmiHeader) + biSize;
}

}  // namespace

const KS_DATARANGE_VIDEO StreamFormatRanges[kStreamFormatCount] = {
    MakeRgb24Range(1280, 1024),
    MakeRgb24Range(1024, 768),
    MakeRgb24Range(800, 600),
    MakeRgb24Range(640, 480),
};

// The stream information's array type holds non-const pointers; nobody writes
// through them.
const PKSDATAFORMAT StreamFormats[kStreamFormatCount] = {
    const_cast<PKSDATAFORMAT>(&StreamFormatRanges[0].DataRange),
    const_cast<PKSDATAFORMAT>(&StreamFormatRanges[1].DataRange),
    const_cast<PKSDATAFORMAT>(&StreamFormatRanges[2].DataRange),
    const_cast<PKSDATAFORMAT>(&StreamFormatRanges[3].DataRange),
};

const KSPROPERTY_SET DevicePropertySets[kDevicePropertySetCount] = {
    {&PROPSETID_VIDCAP_VIDEOCONTROL, CountOf(VideoControlItems), VideoControlItems, 0, nullptr},
    {&PROPSETID_CAMERA_SETTINGS, CountOf(CameraSettingsItems), CameraSettingsItems, 0, nullptr},
};

// The video control items are the device's own table, shared.
const KSPROPERTY_SET StreamPropertySets[kStreamPropertySetCount] = {
    {&KSPROPSETID_Connection, CountOf(ConnectionItems), ConnectionItems, 0, nullptr},
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, CountOf(DroppedFramesItems), DroppedFramesItems, 0, nullptr},
    {&PROPSETID_VIDCAP_VIDEOCONTROL, CountOf(VideoControlItems), VideoControlItems, 0, nullptr},
};

const KSTOPOLOGY FilterTopology = {CountOf(FilterCategories), FilterCategories, 0, nullptr, 0, nullptr, nullptr, 0};

const KSPIN_MEDIUM CaptureMedium = {KSMEDIUMSETID_Standard, 0, 0};

// Constant as a whole, so concurrent GetStreamInfo calls write nothing shared.
// The platform's descriptor types hold non-const pointers; nobody writes
// through them.
const HW_STREAM_HEADER StreamHeader = {
    .NumberOfStreams = 1,
    .SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION),
    .NumDevPropArrayEntries = kDevicePropertySetCount,
    .DevicePropertiesArray = const_cast<PKSPROPERTY_SET>(DevicePropertySets),
    .NumDevEventArrayEntries = 0,
    .DeviceEventsArray = nullptr,
    .Topology = const_cast<PKSTOPOLOGY>(&FilterTopology),
    .DeviceEventRoutine = nullptr,
    .NumDevMethodArrayEntries = 0,
    .DeviceMethodsArray = nullptr,
};

const HW_STREAM_INFORMATION StreamInformation = {
    .NumberOfPossibleInstances = 1,
    .DataFlow = KSPIN_DATAFLOW_OUT,
    .DataAccessible = TRUE,
    .NumberOfFormatArrayEntries = kStreamFormatCount,
    .StreamFormatsArray = const_cast<PKSDATAFORMAT*>(StreamFormats),
    .ClassReserved = {},
    .NumStreamPropArrayEntries = kStreamPropertySetCount,
    .StreamPropertiesArray = const_cast<PKSPROPERTY_SET>(StreamPropertySets),
    .NumStreamEventArrayEntries = 0,
    .StreamEventsArray = nullptr,
    .Category = const_cast<GUID*>(&PINNAME_VIDEO_CAPTURE),
    .Name = const_cast<GUID*>(&PINNAME_VIDEO_CAPTURE),
    .MediumsCount = 1,
    .Mediums = &CaptureMedium,
    .BridgeStream = FALSE,
    .Reserved = {},
};

const HW_STREAM_OBJECT StreamObjectTemplate = {
    .SizeOfThisPacket = sizeof(HW_STREAM_OBJECT),
    .StreamNumber = 0,
    .HwStreamExtension = nullptr,
    .ReceiveDataPacket = ReceiveDataPacket,
    .ReceiveControlPacket = ReceiveControlPacket,
    .HwClockObject = {},  // the pin offers no clock of its own
    .Dma = FALSE,
    .Pio = TRUE,  // the processor writes the capture buffers
    .HwDeviceExtension = nullptr,
    .StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO),  // one follows each KSSTREAM_HEADER
    .StreamHeaderWorkspace = 0,
    .Allocator = FALSE,
    .HwEventRoutine = nullptr,
    .Reserved = {},
};

VOID GetStreamInfo(PHW_STREAM_REQUEST_BLOCK srb)
{
    // Byte copies, so the whole descriptor (padding too) is the same each time.
    PHW_STREAM_DESCRIPTOR descriptor = srb->CommandData.StreamBuffer;
    RtlCopyMemory(&descriptor->StreamHeader, &StreamHeader, sizeof(HW_STREAM_HEADER));
    for (ULONG stream = 0; stream < StreamHeader.NumberOfStreams; ++stream) {
        RtlCopyMemory(&(&descriptor->StreamInfo)[stream], &StreamInformation, sizeof(HW_STREAM_INFORMATION));
    }
}

BOOLEAN FormatMatchesRange(const KSDATAFORMAT* format, const KSDATARANGE* range, BOOLEAN compareSizes)
{
    if (!IsEqualGUID(format->MajorFormat, range->MajorFormat) || !IsEqualGUID(format->SubFormat, range->SubFormat) ||
        !IsEqualGUID(format->Specifier, range->Specifier)) {
        return FALSE;
    }
    return !compareSizes || format->FormatSize == range->FormatSize;
}

BOOLEAN VerifyStreamFormat(const KSDATAFORMAT* format, ULONG streamNumber)
{
    if (format == nullptr || streamNumber >= StreamHeader.NumberOfStreams) {
        return FALSE;
    }
    if (!IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) &&
        !IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO)) {
        return FALSE;
    }
    for (ULONG i = 0; i < kStreamFormatCount; ++i) {
        if (FormatMatchesRange(format, StreamFormats[i], FALSE)) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN IntersectDataRange(PHW_STREAM_REQUEST_BLOCK srb)
{
    const STREAM_DATA_INTERSECT_INFO* info = srb->CommandData.IntersectInfo;
    const ULONG bufferSize = info->SizeOfDataFormatBuffer;
    const bool sizeQuery = bufferSize == 0 || bufferSize == sizeof(ULONG);

    // The caller's range holds FormatSize bytes. Only its KSDATAFORMAT part is
    // read until a match has shown it to be a whole KS_DATARANGE_VIDEO.
    const KSDATARANGE* range = info->DataRange;
    KS_DATARANGE_VIDEO callerRange;
    bool matched = false;
    if (info->StreamNumber < StreamHeader.NumberOfStreams) {
        for (ULONG i = 0; i < kStreamFormatCount && !matched; ++i) {
            const KS_DATARANGE_VIDEO& entry = StreamFormatRanges[i];
            if (!FormatMatchesRange(range, &entry.DataRange, TRUE)) {
                continue;
            }
            std::memcpy(&callerRange, range, sizeof(callerRange));
            matched = callerRange.bFixedSizeSamples == entry.bFixedSizeSamples &&
                      callerRange.bTemporalCompression == entry.bTemporalCompression &&
                      callerRange.StreamDescriptionFlags == entry.StreamDescriptionFlags &&
                      callerRange.MemoryAllocationFlags == entry.MemoryAllocationFlags &&
                      std::memcmp(&callerRange.ConfigCaps, &entry.ConfigCaps, sizeof(entry.ConfigCaps)) == 0;
        }
    }
    if (!matched) {
        srb->Status = STATUS_NO_MATCH;
        return FALSE;
    }

    // The format carries the caller's bitmap header whole. The range holds
    // exactly one KS_BITMAPINFOHEADER, so any other biSize would make the copy
    // read past the range (or leave biSizeImage outside the format): refused.
    const KS_BITMAPINFOHEADER& callerBitmap = callerRange.VideoInfoHeader.bmiHeader;
    if (callerBitmap.biSize != sizeof(KS_BITMAPINFOHEADER)) {
        srb->Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    const ULONG formatBytes = FormatBytesFor(callerBitmap.biSize);
    static_assert(FormatBytesFor(sizeof(KS_BITMAPINFOHEADER)) == sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));

    if (sizeQuery) {
        if (bufferSize == 0) {
            srb->ActualBytesTransferred = formatBytes;
            srb->Status = STATUS_BUFFER_OVERFLOW;
            return FALSE;
        }
        std::memcpy(info->DataFormatBuffer, &formatBytes, sizeof(ULONG));
        srb->ActualBytesTransferred = sizeof(ULONG);
        return TRUE;
    }
    if (bufferSize < formatBytes) {
        srb->Status = STATUS_BUFFER_TOO_SMALL;
        return FALSE;
    }

    KS_DATAFORMAT_VIDEOINFOHEADER format;
    format.DataFormat = callerRange.DataRange;
    format.DataFormat.FormatSize = formatBytes;
    format.VideoInfoHeader = callerRange.VideoInfoHeader;
    KS_BITMAPINFOHEADER& bitmap = format.VideoInfoHeader.bmiHeader;
    // Rows padded to whole 32-bit words; a top-down (negative) height still
    // gives a positive size. Wide arithmetic (wrapping, never overflowing)
    // keeps absurd caller values defined; format application judges them.
    const int64_t rowBytes = ((int64_t(bitmap.biWidth) * bitmap.biBitCount + 31) & ~int64_t(31)) / 8;
    const int64_t lines = bitmap.biHeight < 0 ? -int64_t(bitmap.biHeight) : int64_t(bitmap.biHeight);
    bitmap.biSizeImage = DWORD(uint64_t(rowBytes) * uint64_t(lines));
    format.DataFormat.SampleSize = bitmap.biSizeImage;
    std::memcpy(info->DataFormatBuffer, &format, formatBytes);
    srb->ActualBytesTransferred = formatBytes;
    return TRUE;
}
