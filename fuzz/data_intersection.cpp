// SRB_GET_DATA_INTERSECTION with a caller's data range of any size and
// contents, for any stream number, into an output buffer of any size.
//
// Input: U8 stream selector (even: stream 0; odd: the stream number is the
// U32 that follows), U16 output buffer size, then the range's bytes. The
// stream class hands the driver a range that holds FormatSize bytes and at
// least a KSDATARANGE, so a shorter range is padded with zeros to 64 bytes
// and FormatSize is set to the length; the range and the output buffer are
// heap blocks of exactly their size, so a read or write past either is an
// AddressSanitizer report.
#include <cstring>
#include <memory>

#include "fuzz/harnesses.h"

namespace {

using fuzzrig::Fail;

KS_DATARANGE_VIDEO OfferedRange(LONG width, LONG height)
{
    KS_DATARANGE_VIDEO range{};
    const KS_DATAFORMAT_VIDEOINFOHEADER format = fuzzrig::VideoFormat(width, height);
    range.DataRange = format.DataFormat;
    range.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    range.bFixedSizeSamples = TRUE;
    range.bTemporalCompression = TRUE;
    KS_VIDEO_STREAM_CONFIG_CAPS& caps = range.ConfigCaps;
    caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = SIZE{width, height};
    caps.MinOutputSize = caps.MaxOutputSize = SIZE{width, height};
    caps.CropGranularityX = caps.CropGranularityY = caps.CropAlignX = caps.CropAlignY = 1;
    caps.OutputGranularityX = caps.OutputGranularityY = 1;
    caps.MinFrameInterval = 50000;
    caps.MaxFrameInterval = 10000000;
    caps.MinBitsPerSecond = LONG(width * height * 24);
    caps.MaxBitsPerSecond = LONG(width * height * 24 * 6);
    range.VideoInfoHeader = format.VideoInfoHeader;
    range.VideoInfoHeader.dwBitRate = ULONG(width * height * 90);
    return range;
}

fuzzrig::Seeds MakeSeeds()
{
    fuzzrig::Seeds seeds;
    const uint16_t sizes[] = {152, 0, 4, 151};
    for (int i = 0; i < 4; ++i) {
        const fuzzrig::FrameSize size = fuzzrig::kOfferedSizes[i];
        fuzzrig::Writer w;
        w.U8(0).U16(sizes[i]).Raw(OfferedRange(size.width, size.height));
        seeds.emplace_back("offered_" + std::to_string(size.width) + "_buffer_" + std::to_string(sizes[i]), w.Take());
    }
    KS_DATARANGE_VIDEO topDown = OfferedRange(640, 480);
    topDown.VideoInfoHeader.bmiHeader.biHeight = -480;
    topDown.VideoInfoHeader.bmiHeader.biSize = 44;
    seeds.emplace_back("top_down_long_bitmap", fuzzrig::Writer().U8(0).U16(400).Raw(topDown).Take());
    KSDATARANGE header = OfferedRange(800, 600).DataRange;
    seeds.emplace_back("header_only", fuzzrig::Writer().U8(0).U16(152).Raw(header).Take());
    seeds.emplace_back("stream_1", fuzzrig::Writer().U8(1).U32(1).U16(152).Raw(OfferedRange(800, 600)).Take());
    return seeds;
}

bool KnownStatus(NTSTATUS status)
{
    return status == STATUS_SUCCESS || status == STATUS_NO_MATCH || status == STATUS_BUFFER_OVERFLOW ||
           status == STATUS_BUFFER_TOO_SMALL || status == STATUS_INVALID_PARAMETER;
}

void RunInput(fuzzrig::Camera& camera, const uint8_t* data, size_t size)
{
    fuzzrig::Reader in(data, size);
    const uint8_t selector = in.U8();
    const ULONG streamNumber = (selector & 1) != 0 ? in.U32() : 0;
    const ULONG bufferSize = in.U16();
    std::vector<uint8_t> rangeBytes = in.Rest();
    if (rangeBytes.size() < sizeof(KSDATARANGE)) {
        rangeBytes.resize(sizeof(KSDATARANGE));
    }
    const ULONG rangeSize = ULONG(rangeBytes.size());
    std::memcpy(rangeBytes.data(), &rangeSize, sizeof rangeSize);  // FormatSize

    auto range = std::make_unique<uint8_t[]>(rangeSize);
    std::memcpy(range.get(), rangeBytes.data(), rangeSize);
    auto output = std::make_unique<uint8_t[]>(bufferSize);
    std::memset(output.get(), 0xA5, bufferSize);

    STREAM_DATA_INTERSECT_INFO info{};
    info.StreamNumber = streamNumber;
    info.DataRange = reinterpret_cast<PKSDATARANGE>(range.get());
    info.DataFormatBuffer = output.get();
    info.SizeOfDataFormatBuffer = bufferSize;
    ULONG actual = 0;
    const NTSTATUS status = camera.device->SendAdapterRequest(SRB_GET_DATA_INTERSECTION, &info, &actual);

    if (!KnownStatus(status)) {
        Fail("intersection completed with unexpected status " + std::to_string(status));
    }
    if (status == STATUS_SUCCESS) {
        if (actual > bufferSize) {
            Fail("intersection reports " + std::to_string(actual) + " bytes written into a buffer of " +
                 std::to_string(bufferSize));
        }
        if (bufferSize != sizeof(ULONG)) {
            KSDATAFORMAT written;
            if (actual < sizeof written) {
                Fail("intersection succeeded with a format of " + std::to_string(actual) + " bytes");
            }
            std::memcpy(&written, output.get(), sizeof written);
            if (written.FormatSize != actual || !IsEqualGUID(written.MajorFormat, KSDATAFORMAT_TYPE_VIDEO) ||
                !IsEqualGUID(written.SubFormat, KSDATAFORMAT_SUBTYPE_RGB24) ||
                !IsEqualGUID(written.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
                Fail("intersection wrote a format that is not an RGB24 video-info format of its own size");
            }
        }
    }
}

}  // namespace

const fuzzrig::CameraHarness fuzzharness::kDataIntersection{"data_intersection", MakeSeeds, RunInput};
