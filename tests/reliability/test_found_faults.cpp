// Regression tests of the faults the reliability programmes found, each in
// the smallest setting that shows it: a hand-fed camera under the manual
// clock where the fault is a matter of order, the real clock where it is a
// matter of concurrency.
#include <atomic>
#include <thread>

#include "driver/adapter/camera_state.h"
#include "tests/reliability/reliability_rig.h"

namespace reliability {
namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1024;
constexpr int64_t kPeriod = 250000;

class HandFedStreaming : public ReliabilityTest {
protected:
    HandFedStreaming() : ReliabilityTest(standin::ClockMode::Manual) {}

    void SetUp() override
    {
        ReliabilityTest::SetUp();
        standin::UsbBusOptions options;
        options.inlineCompletion = true;
        options.pendFraction = 0;
        rig_ = std::make_unique<HandFedRig>(options);
        ASSERT_TRUE(rig_->device);
        // Raw copy: the capture buffer holds the bytes of the RawFrame.
        pin_ = std::make_unique<CapturePin>(*rig_->device, VideoFormat(kWidth, kHeight, kPeriod, 8));
        ASSERT_TRUE(pin_->Opened());
        pin_->Run();
        ASSERT_TRUE(ReadsInFlight());
    }
    void TearDown() override
    {
        standin::RunWorkItems();
        pin_.reset();
        rig_.reset();
        ReliabilityTest::TearDown();
    }

    bool ReadsInFlight() { return rig_->bus.WaitForPendingIn(sim::kFrameEndpoint, kReadSlotCount, 5000); }
    // Runs the frame work and lets two frame times pass.
    void Deliver()
    {
        standin::RunWorkItems();
        standin::AdvanceClock(2 * kPeriod);
    }
    std::vector<uint32_t> Pattern() { return sim::CameraModel::TransferPattern(kWidth, kHeight); }

    std::unique_ptr<HandFedRig> rig_;
    std::unique_ptr<CapturePin> pin_;
};

// Fault: the assembly counted transfers only, so the first transfer of one
// frame followed (after the rest of it and the first transfer of the next
// went missing) by the last two of the next frame made a "whole" frame of
// two camera frames, delivered as good.
TEST_F(HandFedStreaming, MissingTransfersAcrossAFrameBoundaryDoNotJoinTwoFrames)
{
    pin_->Submit();
    const std::vector<uint32_t> pattern = Pattern();
    ASSERT_EQ(pattern.size(), 3u);
    ASSERT_TRUE(rig_->camera.Feed(0, pattern[0]));
    standin::AdvanceClock(kPeriod);  // frame 0's other transfers and frame 1's first never come
    ASSERT_TRUE(rig_->camera.Feed(1, pattern[1]));
    ASSERT_TRUE(rig_->camera.Feed(1, pattern[2]));
    Deliver();
    EXPECT_EQ(pin_->TakeCompleted(std::chrono::milliseconds(0)), nullptr) << "a frame of two camera frames";

    // The stream is in step again with the next whole frame.
    ASSERT_TRUE(ReadsInFlight());
    ASSERT_TRUE(rig_->camera.FeedFrame(2, kWidth, kHeight));
    Deliver();
    auto delivered = pin_->TakeCompleted(std::chrono::milliseconds(0));
    ASSERT_NE(delivered, nullptr);
    ASSERT_EQ(delivered->status, STATUS_SUCCESS);
    EXPECT_EQ(WholeFrameStamp(delivered->buffer.data(), delivered->header.DataUsed), sim::FrameStamp(2));
}

// The same pattern without the pause is one frame's three transfers: it
// must still be taken (the check goes by time, not by content).
TEST_F(HandFedStreaming, AFrameWhoseTransfersFollowEachOtherIsDelivered)
{
    pin_->Submit();
    ASSERT_TRUE(rig_->camera.FeedFrame(0, kWidth, kHeight));
    Deliver();
    auto delivered = pin_->TakeCompleted(std::chrono::milliseconds(0));
    ASSERT_NE(delivered, nullptr);
    EXPECT_EQ(delivered->status, STATUS_SUCCESS);
}

// Fault: when the abort of the frame pipe could not be sent (no memory for
// its request), the recovery waited for reads that nothing would end, in a
// busy loop, until the stream was stopped: no frame came again. Then a port
// status query that found no memory ended the run. Every request of the
// recovery is now made at initialisation: one with no memory to be had must
// still finish and let frames come again.
TEST_F(HandFedStreaming, ARecoveryShortOfMemoryLetsFramesComeAgain)
{
    const uint64_t pipeResets = rig_->bus.Counters().pipeResets;
    standin::FailAllocationsAtRandom(1.0, 1);
    ASSERT_TRUE(rig_->camera.Feed(0, Pattern()[0], USBD_STATUS_BABBLE_DETECTED));
    EXPECT_TRUE(Eventually([&] { return rig_->bus.Counters().pipeResets > pipeResets; }))
        << "the reader never finished a recovery";
    standin::StopFailingAllocations();
    ASSERT_TRUE(ReadsInFlight());

    pin_->Submit();
    ASSERT_TRUE(rig_->camera.FeedFrame(1, kWidth, kHeight));
    Deliver();
    auto delivered = pin_->TakeCompleted(std::chrono::milliseconds(0));
    ASSERT_NE(delivered, nullptr);
    EXPECT_EQ(delivered->status, STATUS_SUCCESS);
}

// Fault: the work item read the channel and tone tables (and the current
// gamma) while the property handlers rebuilt them entry by entry: a data
// race, and frames processed with half an old and half a new table.
class TableRebuilds : public ReliabilityTest {};

TEST_F(TableRebuilds, AFrameIsProcessedWithOneVersionOfEachTable)
{
    constexpr uint32_t kRedGain = 8, kBlueGain = 9, kGreenGain = 10, kGamma = 29;
    sim::CameraOptions options;
    options.stampFrames = true;
    options.framesPerSecond = 200;
    auto camera = SimulatedCamera::Open(options, {});
    ASSERT_TRUE(camera);
    uint64_t frames = 0, torn = 0;
    {
        CapturePin pin(camera->Device(), VideoFormat(640, 480, 50000, 8));
        ASSERT_TRUE(pin.Opened());
        pin.Run();
        std::atomic<bool> stop = false;
        std::thread writer([&] {
            for (uint32_t round = 0; !stop.load(); ++round) {
                const uint32_t gain = round % 2 ? 300 : 700;
                camera->SetSetting(kRedGain, gain);
                camera->SetSetting(kGreenGain, gain);
                camera->SetSetting(kBlueGain, gain);
                camera->SetSetting(kGamma, round % 2 ? 10 : 20);
            }
        });
        pin.Pump(4, [&](standin::ReadRequest& r) {
            if (r.status == STATUS_SUCCESS && !UniformPerSite(r.buffer.data(), 640, 480)) ++torn;
            return ++frames < 100;
        });
        stop = true;
        writer.join();
        pin.Stop();
        pin.Close();
    }
    camera->Uninitialise();
    EXPECT_EQ(torn, 0u) << "of " << frames << " frames";
}

// Fault: state changes from two threads at once (the stream class does not
// serialise them) could both start a run: a second reader thread whose
// reference was never released, both readers submitting the same read, or
// two stops releasing the same reader.
class ConcurrentStateChanges : public ReliabilityTest {};

TEST_F(ConcurrentStateChanges, OneRunAtATimeWhateverTheInterleaving)
{
    auto camera = SimulatedCamera::Open({}, {});
    ASSERT_TRUE(camera);
    {
        CapturePin pin(camera->Device(), VideoFormat(640, 480));
        ASSERT_TRUE(pin.Opened());
        auto changer = [&](std::vector<KSSTATE> cycle) {
            for (int round = 0; round < 40; ++round)
                for (KSSTATE state : cycle) pin.Stream().SetState(state);
        };
        std::thread a(changer, std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_STOP});
        std::thread b(changer, std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_STOP});
        a.join();
        b.join();
        pin.Stop();
        pin.Close();
    }
    camera->Uninitialise();
    for (const std::string& finding : TakeFindings()) ADD_FAILURE() << finding;
}

}  // namespace
}  // namespace reliability
