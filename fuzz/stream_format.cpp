// The format of SRB_OPEN_STREAM, SRB_SET_DATA_FORMAT and
// SRB_PROPOSE_DATA_FORMAT: any bytes, any size; then, when asked and the
// driver took the format, one frame of the format's size through the whole
// pipeline into a capture buffer of the size the allocator framing asks for.
//
// Input: U8 mode, [U8 seed], then the format's bytes.
//   mode bits 0-1: 0 open with the format; 1 open with an offered format,
//                  then set the format; 2 the same, proposing it; 3 open
//                  with an offered format, start streaming, then set it
//   mode bit 2:    run a frame afterwards
//   mode bit 3:    one pool allocation in 8 fails while the fuzzed format is
//                  opened, set or proposed (the U8 seed that follows seeds
//                  the draw)
//   mode bits 4-5: which offered format (1280, 1024, 800, 640 wide)
// The stream class hands the driver a format that holds FormatSize bytes
// and at least a KSDATAFORMAT: a shorter one is padded with zeros to 64
// bytes, and FormatSize is set to the length. The format is a heap block of
// exactly that size.
#include <algorithm>
#include <cstring>
#include <memory>

#include "driver/adapter/stream_descriptors.h"
#include "fuzz/harnesses.h"

namespace {

using fuzzrig::Fail;

enum Path : uint8_t { kOpen = 0, kSetAfterOpen = 1, kProposeAfterOpen = 2, kSetWhileStreaming = 3 };
constexpr uint8_t kRunFrame = 4;
constexpr uint8_t kFailAllocations = 8;

// Allocation failures for the span of one format request.
struct FailingAllocations {
    FailingAllocations(bool on, uint8_t seed) : on(on)
    {
        if (on) {
            standin::FailAllocationsAtRandom(1.0 / 8, seed);
        }
    }
    ~FailingAllocations()
    {
        if (on) {
            standin::StopFailingAllocations();
        }
    }
    bool on;
};
// Large enough for any image the pipeline produces (1280 x 1024 x 3).
constexpr ULONG kMaxCaptureBytes = 4u << 20;

// What the pin has after a format was applied: the size the camera sends
// frames in and the frame period of delivery.
struct Geometry {
    uint32_t width = 0;
    uint32_t height = 0;
    LONGLONG period = fuzzrig::Pin::kDefaultPeriod;
};

// The geometry after `format` was applied over `before`: a zero period
// keeps the one the pin had.
Geometry GeometryOf(const std::vector<uint8_t>& format, const Geometry& before)
{
    Geometry g;
    if (format.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
        return g;
    }
    KS_DATAFORMAT_VIDEOINFOHEADER header;
    std::memcpy(&header, format.data(), sizeof header);
    const LONG w = header.VideoInfoHeader.bmiHeader.biWidth;
    const LONG h = header.VideoInfoHeader.bmiHeader.biHeight;
    if (w > 0 && h > 0 && uint64_t(w) * uint64_t(h) <= kRawFrameBytes) {
        g.width = uint32_t(w);
        g.height = uint32_t(h);
    }
    // The pin holds the period within the frame intervals it advertises.
    const LONGLONG period = header.VideoInfoHeader.AvgTimePerFrame;
    g.period = period == 0 ? before.period : std::clamp(period, kMinFrameInterval, kMaxFrameInterval);
    return g;
}

// The capture buffer size a graph would take: the allocator framing's.
ULONG FramingSize(standin::Stream& stream)
{
    KSALLOCATOR_FRAMING framing{};
    ULONG returned = 0;
    if (stream.GetProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing, sizeof framing,
                           &returned) != STATUS_SUCCESS) {
        Fail("allocator framing could not be read");
    }
    return framing.FrameSize;
}

void RunOneFrame(fuzzrig::Pin& pin, const Geometry& g, bool running)
{
    if (g.width == 0) {
        return;
    }
    if (!running) {
        pin.StartRunning();
    }
    const ULONG capture = FramingSize(pin.Stream());
    if (capture == 0 || capture > kMaxCaptureBytes) {
        return;
    }
    const auto request = pin.Submit(capture);
    pin.SendFrame(fuzzrig::PatternBytes(size_t(g.width) * g.height, g.width ^ g.height), g.width, g.height);
    if (pin.RunFrameWork(g.period)) {
        fuzzrig::Pin::ExpectDelivered(*request, capture);
    }
}

fuzzrig::Seeds MakeSeeds()
{
    fuzzrig::Seeds seeds;
    for (int i = 0; i < 4; ++i) {
        const fuzzrig::FrameSize size = fuzzrig::kOfferedSizes[i];
        const KS_DATAFORMAT_VIDEOINFOHEADER format = fuzzrig::VideoFormat(size.width, size.height);
        const uint8_t mode = uint8_t(i & 3) | kRunFrame | uint8_t((3 - i) << 4);
        seeds.emplace_back("offered_" + std::to_string(size.width) + "_path_" + std::to_string(i & 3),
                           fuzzrig::Writer().U8(mode).Raw(format).Take());
    }
    KS_DATAFORMAT_VIDEOINFOHEADER odd = fuzzrig::VideoFormat(720, 400);
    odd.VideoInfoHeader.bmiHeader.biBitCount = 8;
    odd.VideoInfoHeader.bmiHeader.biSizeImage = 720 * 400;
    seeds.emplace_back("eight_bit_720", fuzzrig::Writer().U8(kOpen | kRunFrame).Raw(odd).Take());
    KS_DATAFORMAT_VIDEOINFOHEADER huge = fuzzrig::VideoFormat(4096, 4096);
    seeds.emplace_back("too_large", fuzzrig::Writer().U8(kSetAfterOpen | kRunFrame).Raw(huge).Take());
    KSDATAFORMAT bare = fuzzrig::VideoFormat(640, 480).DataFormat;
    bare.FormatSize = sizeof bare;
    seeds.emplace_back("header_only", fuzzrig::Writer().U8(kOpen).Raw(bare).Take());
    KS_DATAFORMAT_VIDEOINFOHEADER quick = fuzzrig::VideoFormat(640, 480);
    quick.VideoInfoHeader.AvgTimePerFrame = 24880;  // below the smallest frame interval the pin offers
    seeds.emplace_back("period_below_the_intervals", fuzzrig::Writer().U8(kOpen | kRunFrame).Raw(quick).Take());
    KS_DATAFORMAT_VIDEOINFOHEADER faster = fuzzrig::VideoFormat(640, 480);
    faster.VideoInfoHeader.AvgTimePerFrame = kMinFrameInterval;  // a fifth of the period the pin runs at
    seeds.emplace_back("shorter_period_while_streaming",
                       fuzzrig::Writer().U8(kSetWhileStreaming | kRunFrame | (3 << 4)).Raw(faster).Take());
    const KS_DATAFORMAT_VIDEOINFOHEADER offered = fuzzrig::VideoFormat(640, 480);
    seeds.emplace_back("open_failing_allocations",
                       fuzzrig::Writer().U8(kOpen | kRunFrame | kFailAllocations).U8(5).Raw(offered).Take());
    return seeds;
}

void RunInput(fuzzrig::Camera& camera, const uint8_t* data, size_t size)
{
    fuzzrig::Reader in(data, size);
    const uint8_t mode = in.U8();
    const bool failAllocations = (mode & kFailAllocations) != 0;
    const uint8_t failureSeed = failAllocations ? in.U8() : 0;
    std::vector<uint8_t> bytes = in.Rest();
    if (bytes.size() < sizeof(KSDATAFORMAT)) {
        bytes.resize(sizeof(KSDATAFORMAT));
    }
    const ULONG formatSize = ULONG(bytes.size());
    std::memcpy(bytes.data(), &formatSize, sizeof formatSize);
    auto format = std::make_unique<uint8_t[]>(formatSize);
    std::memcpy(format.get(), bytes.data(), formatSize);
    const auto* fuzzed = reinterpret_cast<const KSDATAFORMAT*>(format.get());

    const fuzzrig::FrameSize offered = fuzzrig::kOfferedSizes[(mode >> 4) & 3];
    const KS_DATAFORMAT_VIDEOINFOHEADER offeredFormat = fuzzrig::VideoFormat(offered.width, offered.height);
    const Geometry offeredGeometry{uint32_t(offered.width), uint32_t(offered.height)};
    const bool runFrame = (mode & kRunFrame) != 0;

    {
        fuzzrig::Pin pin(camera);
        switch (Path(mode & 3)) {
        case kOpen: {
            bool opened;
            {
                FailingAllocations failing(failAllocations, failureSeed);
                opened = pin.Open(fuzzed);
            }
            if (opened && runFrame) {
                RunOneFrame(pin, GeometryOf(bytes, offeredGeometry), false);
            }
            break;
        }
        case kSetAfterOpen:
        case kProposeAfterOpen: {
            if (!pin.Open(&offeredFormat.DataFormat)) {
                Fail("an offered format was refused at open");
            }
            const bool set = (mode & 3) == kSetAfterOpen;
            NTSTATUS status;
            {
                FailingAllocations failing(failAllocations, failureSeed);
                status = set ? pin.Stream().SetFormat(fuzzed) : pin.Stream().ProposeFormat(fuzzed);
            }
            if (status != STATUS_SUCCESS && status != STATUS_NO_MATCH) {
                Fail("a format change completed with status " + std::to_string(status));
            }
            if (runFrame) {
                const bool applied = set && status == STATUS_SUCCESS;
                RunOneFrame(pin, applied ? GeometryOf(bytes, offeredGeometry) : offeredGeometry, false);
            }
            break;
        }
        case kSetWhileStreaming: {
            if (!pin.Open(&offeredFormat.DataFormat)) {
                Fail("an offered format was refused at open");
            }
            pin.StartRunning();
            NTSTATUS status;
            {
                FailingAllocations failing(failAllocations, failureSeed);
                status = pin.Stream().SetFormat(fuzzed);
            }
            if (runFrame) {
                Geometry g = status == STATUS_SUCCESS ? GeometryOf(bytes, offeredGeometry) : offeredGeometry;
                // The delivery timer set before the change still runs out
                // after the old period.
                g.period = std::max(g.period, offeredGeometry.period);
                RunOneFrame(pin, g, true);
            }
            break;
        }
        }
        pin.Close();
    }
}

}  // namespace

const fuzzrig::CameraHarness fuzzharness::kStreamFormat{"stream_format", MakeSeeds, RunInput};
