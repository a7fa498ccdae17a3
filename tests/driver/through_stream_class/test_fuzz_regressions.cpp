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
// memory runs out: otherwise the reads stay in flight on a stopped pin, and
// the close or uninitialisation that follows frees their IRPs and the
// extension their completions point at. Rounds fail one allocation of the
// stop in turn, then every allocation of it.
TEST_F(FuzzRegressionTest, StopEndsEveryFrameReadWhenAnAllocationFails)
{
    ASSERT_TRUE(Open(640, 480));
    const auto stopWhile = [&](const std::function<void()>& injectFailures, const std::string& what) {
        StartRunning();
        injectFailures();
        SetState(KSSTATE_STOP);
        standin::StopFailingAllocations();
        EXPECT_EQ(usb_->bus.PendingIn(kFrameEndpoint), 0u) << what;
    };
    for (uint64_t failing = 1; failing <= 16; ++failing) {
        stopWhile([&] { standin::FailAllocationNumber(failing); },
                  "allocation " + std::to_string(failing) + " of the stop failed");
    }
    stopWhile([] { standin::FailAllocationsAtRandom(1.0, 1); }, "every allocation of the stop failed");
}

}  // namespace
}  // namespace streamtest
