// Bus chaos: the stand-in bus pends requests at random and completes them
// from its own thread while the simulated camera injects one class of
// transfer fault at 5 %, 1 % and 0.1 % of the transfers it applies to.
// Streaming must recover from every one, count every frame time as
// delivered or dropped, and never deliver a frame that is not one whole
// camera frame.
//
// The camera stamps each frame (every byte of frame n carries one level),
// and the pin runs a raw-copy format, so the capture buffer holds exactly
// the bytes the work item took from its RawFrame: a frame assembled from two
// camera frames, or overwritten while it was processed, shows two levels.
#include <cinttypes>
#include <cmath>

#include "tests/reliability/reliability_rig.h"

namespace reliability {
namespace {

using sim::FaultKind;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1024;
constexpr size_t kQueued = 8;
constexpr uint64_t kRecoveryFrames = 10;
const double kRates[] = {0.05, 0.01, 0.001};

uint64_t TransfersSeen(const sim::CameraCounters& c)
{
    return c.transfersSent + c.transfersStarved;
}

// Frame-by-frame checks of what the pin delivers.
struct DeliveryCheck {
    uint64_t corrupt = 0;
    uint64_t uncountedGaps = 0;
    uint64_t inversions = 0;
    int64_t lastPicture = 0;
    int64_t lastDrops = 0;
    int64_t lastTime = -1;
    std::string firstProblem;

    void See(const standin::ReadRequest& r)
    {
        if (r.status != STATUS_SUCCESS) return;
        size_t where = 0;
        if (WholeFrameStamp(r.buffer.data(), r.header.DataUsed, &where) < 0) {
            ++corrupt;
            if (firstProblem.empty()) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "picture %" PRId64 " mixes levels %u and %u (first change at byte %zu)",
                              int64_t(r.frameInfo.PictureNumber), r.buffer[0], r.buffer[where], where);
                firstProblem = text;
            }
        }
        const int64_t picture = r.frameInfo.PictureNumber, drops = r.frameInfo.DropCount;
        if (picture - lastPicture - 1 != drops - lastDrops) ++uncountedGaps;
        if (r.header.PresentationTime.Time <= lastTime) ++inversions;
        lastPicture = picture;
        lastDrops = drops;
        lastTime = r.header.PresentationTime.Time;
    }
};

class BusChaos : public ReliabilityTest, public ::testing::WithParamInterface<FaultKind> {};

TEST_P(BusChaos, StreamingRecoversAndDeliversOnlyWholeFrames)
{
    const FaultKind kind = GetParam();
    const uint64_t seed = 100 + uint64_t(kind);
    sim::CameraOptions cameraOptions;
    cameraOptions.stampFrames = true;
    // Faster than the camera's own 40 frames/s, so that a short run still
    // sees hundreds of transfers; the pin's format runs at the same rate.
    cameraOptions.framesPerSecond = Scale().chaosFramesPerSecond;
    const int64_t period = std::llround(1e7 / Scale().chaosFramesPerSecond);
    cameraOptions.seed = seed;
    standin::UsbBusOptions busOptions;
    busOptions.pendFraction = 0.5;
    busOptions.seed = seed;
    auto camera = SimulatedCamera::Open(cameraOptions, busOptions);
    ASSERT_TRUE(camera);
    {
        CapturePin pin(camera->Device(), VideoFormat(kWidth, kHeight, period, 8));
        ASSERT_TRUE(pin.Opened());
        pin.Run();
        DeliveryCheck check;
        auto see = [&](const standin::ReadRequest& r) { check.See(r); };

        for (double rate : kRates) {
            const uint64_t delivered0 = pin.Counts().delivered;
            const int64_t drops0 = check.lastDrops;
            const auto before = camera->Model().Counters();
            camera->Model().SetFault({kind, rate});
            const bool flowing = pin.Pump(kQueued, [&](standin::ReadRequest& r) {
                see(r);
                return TransfersSeen(camera->Model().Counters()) <
                       TransfersSeen(before) + Scale().chaosTransfersPerRate;
            });
            const auto after = camera->Model().Counters();
            EXPECT_TRUE(flowing) << sim::FaultName(kind) << "@" << rate << ": no request completed for 10 s";
            char text[256];
            std::snprintf(text, sizeof text,
                          "%s@%g: transfers %" PRIu64 ", faults %" PRIu64 ", camera frames whole %" PRIu64
                          ", delivered %" PRIu64 ", dropped %" PRId64,
                          sim::FaultName(kind), rate, TransfersSeen(after) - TransfersSeen(before),
                          after.faultsInjected[size_t(kind)] - before.faultsInjected[size_t(kind)],
                          after.framesSent - before.framesSent, pin.Counts().delivered - delivered0,
                          check.lastDrops - drops0);
            Report("bus chaos", text);
        }

        // Recovery: with the faults gone, whole frames flow again.
        camera->Model().ClearFaults();
        const uint64_t deliveredBefore = pin.Counts().delivered;
        EXPECT_TRUE(pin.Pump(kQueued,
                             [&](standin::ReadRequest& r) {
                                 see(r);
                                 return pin.Counts().delivered < deliveredBefore + kRecoveryFrames;
                             }))
            << "streaming did not recover after " << sim::FaultName(kind);

        pin.Stop();
        // Per rate the figures can differ by a frame in flight across the
        // window's edge; over the whole run no frame the camera did not send
        // whole may have been delivered.
        EXPECT_LE(pin.Counts().delivered, camera->Model().Counters().framesSent)
            << "more frames delivered than the camera sent whole";
        EXPECT_EQ(check.corrupt, 0u) << check.firstProblem;
        EXPECT_EQ(check.uncountedGaps, 0u) << "a picture-number gap without a counted drop";
        EXPECT_EQ(check.inversions, 0u) << "a presentation time that did not advance";
        EXPECT_EQ(pin.Counts().otherStatus, 0u);
        pin.Close();
    }
    camera->Uninitialise();
    LedgerFigures figures = TakeLedger(&camera->Bus(), &camera->Model());
    EXPECT_EQ(figures.srbs.outstanding, 0u);
    EXPECT_EQ(figures.liveAllocations, 0u);
    Report("bus chaos", std::string(sim::FaultName(kind)) + " ledger: " + Describe(figures));
}

INSTANTIATE_TEST_SUITE_P(EachTransferFault, BusChaos,
                         ::testing::Values(FaultKind::InvalidParameter, FaultKind::Babble, FaultKind::Xact,
                                           FaultKind::Other, FaultKind::Short, FaultKind::WrongLength, FaultKind::Lost),
                         [](const ::testing::TestParamInfo<FaultKind>& info) {
                             std::string name = sim::FaultName(info.param);
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
}  // namespace reliability
