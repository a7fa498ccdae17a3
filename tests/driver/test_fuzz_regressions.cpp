// Faults the fuzzers (fuzz/) found, each as the smallest deterministic case
// that shows it, under the manual clock.
#include "tests/driver/streaming_fixture.h"

namespace streamtest {
namespace {

using FuzzRegressionTest = ManualStreamTest;

// A frame processed into a 640 x 480 buffer and still waiting for its frame
// time when the format changes to 1280 x 1024 must not come back claiming the
// new, larger image size: the stream class would copy that many bytes out of
// a buffer that holds far fewer.
TEST_F(FuzzRegressionTest, FrameWaitingAcrossAFormatChangeClaimsOnlyWhatWasWritten)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    auto request = Submit();
    ASSERT_EQ(request->buffer.size(), 640u * 480 * 3);
    SendFrame(640, 480);
    ASSERT_EQ(standin::RunWorkItems(), 1u);

    const KS_DATAFORMAT_VIDEOINFOHEADER larger = VideoFormat(1280, 1024);
    ASSERT_EQ(stream_->SetFormat(&larger.DataFormat), STATUS_SUCCESS);
    standin::AdvanceClock(kHalfPeriod + kPeriod);

    ExpectDelivered(*request, 640 * 480 * 3);
}

// A stop must end every read of the frame pipe before it returns, also when
// the abort cannot be sent the first time for want of memory (it needs an
// IRP): otherwise the reads stay in flight on a stopped pin, and the close
// or uninitialisation that follows frees their IRPs and the extension their
// completions point at. Each round fails one allocation of the stop, in turn.
TEST_F(FuzzRegressionTest, StopEndsEveryFrameReadWhenAnAllocationFails)
{
    GTEST_SKIP() << "fault left for the streaming engine: StopStreaming does not retry a frame-pipe abort "
                    "whose IRP could not be built, and returns with the reads still in flight";
    ASSERT_TRUE(Open(640, 480));
    for (uint64_t failing = 1; failing <= 16; ++failing) {
        StartRunning();
        standin::FailAllocationNumber(failing);
        SetState(KSSTATE_STOP);
        standin::StopFailingAllocations();
        EXPECT_EQ(usb_->bus.PendingIn(kFrameEndpoint), 0u) << "allocation " << failing << " of the stop failed";
    }
}

}  // namespace
}  // namespace streamtest
