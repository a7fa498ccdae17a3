// The streaming engine as the stream class and the bus see it: the read
// slots and bus requests reused, a restart from ACQUIRE, the close that
// returns every request, the frames' pacing under the manual clock, and the
// whole engine with real threads on the simulated camera. Run on the linked
// driver and on the binary.
#include <algorithm>
#include <functional>

#include "sim/camera_model.h"
#include "tests/driver/streaming_fixture.h"

namespace streamtest {
namespace {

constexpr uint32_t F = kReadSlotBytes;
constexpr uint32_t kVgaImageBytes = 640 * 480 * 3;

using StreamingTest = ManualStreamTest;

// ----------------------------------------------------------- start and stop
// Every read slot and both bus requests go down again and again: each time
// reset from its last completion first.
TEST_F(StreamingTest, ReusedIrpsAreResetBeforeEachSend)
{
    ASSERT_TRUE(Open(640, 480));
    for (int run = 0; run < 2; ++run) {
        StartRunning();
        for (ULONG i = 0; i < 2 * kReadSlotCount; ++i) {
            ASSERT_NO_FATAL_FAILURE(CompleteTransfer(F));
        }
        SetState(KSSTATE_STOP);
    }
    EXPECT_EQ(TakeViolations(), std::vector<std::string>{});
}

TEST_F(StreamingTest, PauseFromAcquireAfterARunRestartsItCleanly)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    SetState(KSSTATE_ACQUIRE);
    SetState(KSSTATE_PAUSE);
    ASSERT_TRUE(usb_->bus.WaitForPendingIn(kFrameEndpoint, kReadSlotCount));
    SetState(KSSTATE_RUN);
    EXPECT_EQ(CountRunState(CommandsSent(), kRunStateStreaming), 2u);

    auto request = Submit(kVgaImageBytes);
    SendFrame(640, 480);
    EXPECT_EQ(standin::PendingWorkItems(), 1u) << "one reader, one run: the frame is handed off";
}

TEST_F(StreamingTest, CloseReturnsRequestsOfBothRings)
{
    ASSERT_TRUE(Open(800, 600));
    StartRunning();
    std::vector<std::shared_ptr<standin::ReadRequest>> requests = {Submit(800 * 600 * 3), Submit(800 * 600 * 3)};
    SendFrame(800, 600);
    ASSERT_EQ(standin::RunWorkItems(), 1u);

    EXPECT_EQ(stream_->Close(), STATUS_SUCCESS);
    stream_.reset();
    for (const auto& request : requests) {
        ExpectReturned(*request);
    }
}

// --------------------------------------------------------------- delivery
TEST_F(StreamingTest, FramesFollowEachOtherOnePeriodApart)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    std::vector<std::shared_ptr<standin::ReadRequest>> requests = {Submit(kVgaImageBytes), Submit(kVgaImageBytes), Submit(kVgaImageBytes)};
    for (int frame = 0; frame < 3; ++frame) {
        SendFrame(640, 480, frame);
        ASSERT_EQ(standin::RunWorkItems(), 1u);
    }
    standin::AdvanceClock(kHalfPeriod + 3 * kPeriod);

    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectDelivered(*requests[i], kVgaImageBytes);
        EXPECT_EQ(requests[i]->frameInfo.PictureNumber, LONGLONG(i + 1));
        EXPECT_EQ(requests[i]->frameInfo.DropCount, 0);
        EXPECT_EQ(requests[i]->header.OptionsFlags, 0x110u);
        if (i > 0) {
            EXPECT_EQ(requests[i]->header.PresentationTime.Time - requests[i - 1]->header.PresentationTime.Time,
                      kPeriod);
        }
    }
}

// ------------------------------------------------ real clock, simulated camera
// The whole engine with real threads: the camera streams at its own pace on
// the bus's completion thread, the work item and the timer run on their own.
// The tests assert what arrives, never how long it took.
class LiveStreamingTest : public drivertest::DriverTest {
protected:
    void Start(const std::vector<sim::Fault>& faults, LONG width, LONG height, size_t reads = 5)
    {
        sim::CameraOptions options;
        options.faults = faults;
        rig_ = std::make_unique<sim::CameraOnBus>(options);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        camera_ = drivertest::Camera::Create(rig_->bus.PhysicalDeviceObject(), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        const KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat(width, height);
        stream_ = camera_->device->OpenStream(0, &format.DataFormat, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(stream_->IndicateMasterClock(&clock_), STATUS_SUCCESS);
        ASSERT_EQ(stream_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(stream_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        bytes_ = ULONG(width * height * 3);
        for (size_t i = 0; i < reads; ++i) {
            queued_.push_back(stream_->SubmitRead(bytes_));
        }
    }
    // Keeps five capture requests queued until `wanted` came back with a
    // frame, or until the stream returns them without (a camera that left).
    bool Collect(
        size_t wanted, const std::function<bool()>& also = [] { return true; })
    {
        return Eventually(
            [&] {
                for (auto& request : queued_) {
                    if (!request->completed) {
                        continue;
                    }
                    (request->status == STATUS_SUCCESS ? delivered_ : returned_).push_back(request);
                    request = stream_->SubmitRead(bytes_);
                }
                return delivered_.size() >= wanted && also();
            },
            std::chrono::seconds(120));
    }
    void TearDown() override
    {
        if (stream_ != nullptr) {
            EXPECT_EQ(stream_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
            for (const auto& request : queued_) {
                EXPECT_TRUE(request->completed) << "a stop returns every request";
            }
            EXPECT_EQ(stream_->Close(), STATUS_SUCCESS);
        }
        stream_.reset();
        camera_.reset();
        rig_.reset();
        drivertest::DriverTest::TearDown();
        standin::Reset(standin::ClockMode::Real);  // joins the ended reader threads
    }

    std::unique_ptr<sim::CameraOnBus> rig_;
    std::unique_ptr<drivertest::Camera> camera_;
    standin::MasterClock clock_;
    std::unique_ptr<standin::Stream> stream_;
    ULONG bytes_ = 0;
    std::vector<std::shared_ptr<standin::ReadRequest>> queued_, delivered_, returned_;
};

struct LiveFormat {
    LONG width, height;
};

class LiveFormatTest : public LiveStreamingTest, public ::testing::WithParamInterface<LiveFormat> {};

TEST_P(LiveFormatTest, StreamsFramesEndToEnd)
{
    Start({}, GetParam().width, GetParam().height);
    ASSERT_TRUE(Collect(3));
    for (size_t i = 0; i < delivered_.size(); ++i) {
        SCOPED_TRACE(i);
        const standin::ReadRequest& frame = *delivered_[i];
        EXPECT_EQ(frame.header.DataUsed, bytes_);
        EXPECT_EQ(frame.header.Duration, kPeriod);
        EXPECT_TRUE(frame.header.OptionsFlags == 0x110u || frame.header.OptionsFlags == 0x114u);
        if (i > 0) {
            EXPECT_GT(frame.frameInfo.PictureNumber, delivered_[i - 1]->frameInfo.PictureNumber);
            EXPECT_GT(frame.header.PresentationTime.Time, delivered_[i - 1]->header.PresentationTime.Time);
        }
        // The chart has black and bright parts: a picture, not an empty buffer.
        const auto [darkest, brightest] = std::minmax_element(frame.buffer.begin(), frame.buffer.end());
        EXPECT_LT(*darkest, 40);
        EXPECT_GT(*brightest, 150);
    }
    EXPECT_TRUE(returned_.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, LiveFormatTest,
                         ::testing::Values(LiveFormat{1280, 1024}, LiveFormat{1024, 768}, LiveFormat{800, 600},
                                           LiveFormat{640, 480}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST_F(LiveStreamingTest, TransferErrorsAreRecoveredWhileStreaming)
{
    Start({sim::Fault{sim::FaultKind::Babble, 0.2}, sim::Fault{sim::FaultKind::WrongLength, 0.2}}, 1024, 768);
    // Frames keep coming after the faults, and the pipe was recovered.
    const size_t babble = size_t(sim::FaultKind::Babble);
    ASSERT_TRUE(Collect(3, [&] { return rig_->camera.Counters().faultsInjected[babble] > 0; }));
    const size_t before = delivered_.size();
    ASSERT_TRUE(Collect(before + 3, [&] { return rig_->bus.Counters().portResets > 0; }));
    for (const auto& frame : delivered_) {
        EXPECT_EQ(frame->header.DataUsed, bytes_);
    }
}

// The frame job gives its last run reference before it returns, so a stop
// can complete while the worker is still in ProcessFrame: its work item
// must hold the driver (a device object of the driver's own), or the driver
// may be unloaded under it.
TEST_F(LiveStreamingTest, AFrameJobStillReturningAtTheStopHoldsTheDriver)
{
    standin::HoldWorkItemReturns(1);
    Start({}, 640, 480, 1);  // one request: one frame job, nothing queued behind it
    ASSERT_TRUE(Eventually([] { return standin::WorkItemReturnsHeld() == 1; }, std::chrono::seconds(120)));
    EXPECT_EQ(stream_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(TakeViolations(), std::vector<std::string>{});
    standin::ReleaseWorkItemReturns();
}

TEST_F(LiveStreamingTest, CameraLeavingMidStreamReturnsEveryRequest)
{
    Start({sim::Fault{sim::FaultKind::UnplugAfter, 0.2}}, 640, 480);
    // Frames come until the camera leaves; from then on every request,
    // held or new, comes back without data.
    ASSERT_TRUE(Eventually(
        [&] {
            bool allBack = true;
            for (auto& request : queued_) {
                if (!request->completed) {
                    allBack = false;
                } else if (request->status == STATUS_SUCCESS) {
                    delivered_.push_back(request);
                    request = stream_->SubmitRead(bytes_);
                    allBack = false;
                }
            }
            return allBack;
        },
        std::chrono::seconds(120)));
    for (const auto& request : queued_) {
        ExpectReturned(*request);
    }
    KSSTATE state = KSSTATE_RUN;
    stream_->GetState(&state);
    EXPECT_EQ(state, KSSTATE_STOP);
}

}  // namespace
}  // namespace streamtest
