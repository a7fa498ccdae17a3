// Soak: 1280 x 1024 streaming in real time from the simulated camera at its
// 40 frames/s, through the default and the refined pipeline, with steady
// property traffic beside it. The delivered frame rate must stay within the
// scale's band of 40/s, presentation times must rise, every picture-number
// gap must be a counted drop, and resident memory must stay flat after the
// warm-up. The CI scale runs seconds with a wide rate band; stress/run.sh
// runs ten minutes per pipeline with 5 %.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <thread>

#include "driver/camera_interface.h"
#include "tests/reliability/reliability_rig.h"

namespace reliability {
namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1024;
constexpr double kCameraRate = 40;
constexpr size_t kQueued = 5;  // what the allocator framing asks for
constexpr auto kTrafficInterval = std::chrono::milliseconds(50);
// A frame job with its work item, and a camera exchange's IRPs.
constexpr size_t kTransientBlocks = 4;

struct Pipeline {
    const char* name;
    uint32_t clearView;
};

// What a steady control application does while the pin streams: reads and
// writes settings (tables rebuilt, an overlay switched), a camera exchange,
// and the dropped-frames property.
void PropertyTraffic(SimulatedCamera& camera, standin::Stream& stream, std::atomic<bool>& stop,
                     std::atomic<uint64_t>& requests)
{
    uint64_t round = 0;
    while (!stop.load()) {
        uint32_t value = 0;
        camera.SetSetting(kContrast, 14 + round % 5);
        camera.SetSetting(kGamma, 14 + round % 4);
        camera.SetSetting(kCrossLine, round % 2);
        camera.GetSetting(kExposal, &value);
        if (round % 10 == 0) {
            uint8_t data[16] = {};
            camera.GetCameraData(data);
        }
        KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
        stream.GetProperty(PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, &dropped, sizeof dropped);
        requests += round % 10 == 0 ? 6 : 5;
        ++round;
        std::this_thread::sleep_for(kTrafficInterval);
    }
}

class Soak : public ReliabilityTest, public ::testing::WithParamInterface<Pipeline> {};

TEST_P(Soak, RealTimeStreamingHoldsRateOrderAndMemory)
{
    const Pipeline pipeline = GetParam();
    auto camera = SimulatedCamera::Open({}, {});
    ASSERT_TRUE(camera);

    const double seconds = Scale().soakSeconds;
    const double warmUp = std::min(2.0, seconds / 4);
    uint64_t delivered = 0, uncountedGaps = 0, inversions = 0, otherStatus = 0;
    int64_t firstTime = -1, lastTime = -1, lastPicture = 0, lastDrops = 0;
    size_t residentAfterWarmUp = 0, residentMax = 0, residentEnd = 0;
    // Live pool blocks: the frame jobs, work items and exchange IRPs in
    // flight come and go; anything else growing is memory kept per frame.
    size_t poolMin = SIZE_MAX, poolMax = 0;
    std::atomic<uint64_t> propertyRequests = 0;
    {
        CapturePin pin(camera->Device(), VideoFormat(kWidth, kHeight));
        ASSERT_TRUE(pin.Opened());
        // After the open: format application reloads the stored settings.
        ASSERT_EQ(camera->SetSetting(kClearView, pipeline.clearView), STATUS_SUCCESS);
        pin.Run();

        std::atomic<bool> stop = false;
        std::thread traffic(PropertyTraffic, std::ref(*camera), std::ref(pin.Stream()), std::ref(stop),
                            std::ref(propertyRequests));
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        bool warm = false;
        const bool flowing = pin.Pump(kQueued, [&](standin::ReadRequest& r) {
            if (r.status == STATUS_SUCCESS) {
                ++delivered;
                const int64_t t = r.header.PresentationTime.Time;
                if (firstTime < 0) firstTime = t;
                if (t <= lastTime) ++inversions;
                lastTime = t;
                const int64_t picture = r.frameInfo.PictureNumber, drops = r.frameInfo.DropCount;
                if (picture - lastPicture - 1 != drops - lastDrops) ++uncountedGaps;
                lastPicture = picture;
                lastDrops = drops;
            } else {
                ++otherStatus;
            }
            const double now = elapsed();
            if (!warm && now >= warmUp) {
                warm = true;
                residentAfterWarmUp = ResidentBytes();
            }
            if (warm) {
                residentMax = std::max(residentMax, ResidentBytes());
                const size_t blocks = standin::LiveAllocations().size();
                poolMin = std::min(poolMin, blocks);
                poolMax = std::max(poolMax, blocks);
            }
            return now < seconds;
        });
        residentEnd = ResidentBytes();
        stop = true;
        traffic.join();
        EXPECT_TRUE(flowing) << "no frame for 10 s";
        pin.Stop();
        pin.Close();
    }
    camera->Uninitialise();
    LedgerFigures figures = TakeLedger(&camera->Bus(), &camera->Model());

    const double fps = delivered > 1 ? double(delivered - 1) * 1e7 / double(lastTime - firstTime) : 0;
    const double growthMiB = (double(residentEnd) - double(residentAfterWarmUp)) / (1 << 20);
    char text[400];
    std::snprintf(text, sizeof text,
                  "%s, %.0f s: delivered %" PRIu64 " at %.2f frames/s, pictures %" PRId64 ", dropped %" PRId64
                  ", property requests %" PRIu64
                  ", resident %.1f MiB after warm-up, %.1f MiB at most, "
                  "%.1f MiB at the end (growth %+.1f MiB), live pool blocks %zu to %zu",
                  pipeline.name, seconds, delivered, fps, lastPicture, lastDrops, propertyRequests.load(),
                  residentAfterWarmUp / 1048576.0, residentMax / 1048576.0, residentEnd / 1048576.0, growthMiB, poolMin,
                  poolMax);
    Report("soak", text);
    Report("soak", std::string(pipeline.name) + " ledger: " + Describe(figures));

    EXPECT_EQ(inversions, 0u) << "a presentation time that did not advance";
    EXPECT_EQ(uncountedGaps, 0u) << "a picture-number gap without a counted drop";
    EXPECT_EQ(otherStatus, 0u) << "a capture request came back without a frame while streaming";
    EXPECT_GE(delivered, 2u) << "too few frames for a frame rate";
    if (Scale().soakRateBand) {
        EXPECT_NEAR(fps, kCameraRate, kCameraRate * *Scale().soakRateBand) << "delivered frame rate";
    }
    EXPECT_LE(growthMiB, Scale().soakResidentGrowthMiB) << "resident memory grew";
    EXPECT_LE(poolMax - poolMin, kTransientBlocks) << "live pool blocks grew while streaming";
    EXPECT_EQ(figures.srbs.outstanding, 0u);
    EXPECT_EQ(figures.liveAllocations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Pipelines, Soak, ::testing::Values(Pipeline{"default", 0}, Pipeline{"refined", 1}),
                         [](const ::testing::TestParamInfo<Pipeline>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
