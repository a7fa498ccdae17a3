// The capture pin's stream requests as the driver's stream context records
// them: open, the capture request ring, the master clock and format
// requests. Those seen only through the stream class are in
// through_stream_class/test_stream_requests.cpp.
#include <algorithm>

#include "driver/adapter/stream_descriptors.h"
#include "driver/adapter/stream_requests.h"
#include "tests/driver/streaming_fixture.h"

namespace streamtest {
namespace {

using StreamRequestTest = ManualStreamTest;

// A format that is acceptable in everything but its subtype, which is replaced by an identifier
// that belongs to the major type. It fails the identifier check before its size matters.
KS_DATAFORMAT_VIDEOINFOHEADER OtherSubtype()
{
    KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat(640, 480);
    format.DataFormat.SubFormat = KSDATAFORMAT_TYPE_VIDEO;
    return format;
}

// A specifier neither video-info nor analog video: judged before the ranges.
KS_DATAFORMAT_VIDEOINFOHEADER OtherSpecifier()
{
    KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat(640, 480);
    format.DataFormat.Specifier = KSDATAFORMAT_TYPE_VIDEO;
    return format;
}

// ------------------------------------------------------------------- open
TEST_F(StreamRequestTest, OpenRefusesSecondOpenOtherStreamAndRefusedFormats)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (const KS_DATAFORMAT_VIDEOINFOHEADER& format : {OtherSubtype(), OtherSpecifier()}) {
        EXPECT_FALSE(Open(format, &status));
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_FALSE(Open(VideoFormat(642, 480), &status)) << "refused by format application";
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Context(), nullptr);

    ASSERT_TRUE(Open(640, 480));
    const KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat(640, 480);
    EXPECT_EQ(camera_->device->OpenStream(0, &format.DataFormat, &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(camera_->device->OpenStream(1, &format.DataFormat, &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

TEST_F(StreamRequestTest, OpenWithoutMemoryForTheContextFails)
{
    // The failure is armed before the open, so it hits the first allocation made from then on.
    standin::FailAllocationNumber(1);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_FALSE(Open(VideoFormat(640, 480), &status));
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    // No context may be left behind, since a later open would find the stream occupied.
    EXPECT_EQ(Context(), nullptr);
}

TEST_F(StreamRequestTest, OpenTakesTheFramePeriodOrTheDefault)
{
    // The third argument is the frame period. A zero in the format is replaced by kPeriod, while a
    // usable value such as 400000 below is taken over as it is.
    ASSERT_TRUE(Open(VideoFormat(640, 480, 0)));
    EXPECT_EQ(Context()->AvgTimePerFrame, kPeriod) << "a zero period would stall the timer";
    // The pin allows one open stream, so it has to be closed before the next open.
    Close();
    ASSERT_TRUE(Open(VideoFormat(640, 480, 400000)));
    EXPECT_EQ(Context()->AvgTimePerFrame, 400000);
}

TEST_F(StreamRequestTest, OpenInstallsTheStreamRoutinesAndStartsStopped)
{
    ASSERT_TRUE(Open(640, 480));
    const HW_STREAM_OBJECT* object = stream_->Object();
    EXPECT_EQ(object->ReceiveDataPacket, ReceiveDataPacket);
    EXPECT_EQ(object->ReceiveControlPacket, ReceiveControlPacket);
    EXPECT_FALSE(object->Dma);
    EXPECT_TRUE(object->Pio);
    EXPECT_FALSE(object->Allocator);
    EXPECT_EQ(object->StreamHeaderMediaSpecific, sizeof(KS_FRAME_INFO));
    EXPECT_EQ(object->StreamHeaderWorkspace, 0u);
    // A fresh stream is stopped: nothing is read from the camera until the state changes.
    EXPECT_EQ(Context()->StreamState, KSSTATE_STOP);
    // The context points back to the stream object it was opened with.
    EXPECT_EQ(Context()->StreamObject, stream_->Object());
}

// -------------------------------------------------------- capture requests
TEST_F(StreamRequestTest, RingKeepsFifteenRequestsAndReturnsTheNextAtOnce)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    std::vector<std::shared_ptr<standin::ReadRequest>> parked;
    // Fills all entries but one. The free entry keeps a full ring apart from an empty one: with 16
    // entries a sixteenth request would move the write index from 15 round to 0, equal to the read
    // index, and the ring would look empty.
    for (ULONG i = 0; i + 1 < kWaitingRingSize; ++i) {
        parked.push_back(Submit());
    }
    auto refused = Submit();
    ExpectReturned(*refused);
    // The refusal concerns the newcomer alone; the parked requests keep their places.
    for (const auto& request : parked) {
        EXPECT_FALSE(request->completed);
    }
    EXPECT_EQ(Context()->WaitingWrite, kWaitingRingSize - 1);

    // One taken for a frame makes room for one more.
    SendFrame(640, 480);
    // The frame took the entry at index 0, so this request goes into the entry kept free and the
    // write index wraps round.
    parked.push_back(Submit());
    EXPECT_FALSE(parked.back()->completed);
    // The first request is no longer in the ring but belongs to a queued job that has not run.
    // Close has to return that one along with the parked ones.
    Close();
    for (const auto& request : parked) {
        ExpectReturned(*request);
    }
}

// ------------------------------------------------------- stream properties
TEST_F(StreamRequestTest, VideoControlStreamPropertyIsNotImplementedAndKeepsTheClock)
{
    ASSERT_TRUE(Open(640, 480));
    ASSERT_EQ(stream_->IndicateMasterClock(clock_.get()), STATUS_SUCCESS);
    KSPROPERTY_VIDEOCONTROL_CAPS_S caps{};
    // The table of the pin lists this property as readable, but the request itself answers that it
    // is not implemented.
    EXPECT_EQ(stream_->GetProperty(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, &caps, sizeof caps),
              STATUS_NOT_IMPLEMENTED);
    // The refused property request must not disturb the clock handle in the context, as delivery
    // takes its times from there.
    EXPECT_EQ(Context()->MasterClock, clock_->Handle());
    // Indicating no clock is a valid request and clears the handle.
    ASSERT_EQ(stream_->IndicateMasterClock(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Context()->MasterClock, nullptr);
}

// ---------------------------------------------------------------- formats
TEST_F(StreamRequestTest, ProposedFormatsAreJudgedByTheirTypesOnly)
{
    ASSERT_TRUE(Open(640, 480));
    const KS_DATAFORMAT_VIDEOINFOHEADER small = VideoFormat(320, 240);
    EXPECT_EQ(stream_->ProposeFormat(&small.DataFormat), STATUS_SUCCESS);
    for (const KS_DATAFORMAT_VIDEOINFOHEADER& other : {OtherSubtype(), OtherSpecifier()}) {
        EXPECT_EQ(stream_->ProposeFormat(&other.DataFormat), STATUS_NO_MATCH);
    }
    EXPECT_EQ(Ext()->FrameWidth, 640u) << "a proposal applies nothing";
}

TEST_F(StreamRequestTest, RefusedFormatChangeKeepsTheAppliedFormat)
{
    ASSERT_TRUE(Open(1024, 768));
    for (const KS_DATAFORMAT_VIDEOINFOHEADER& format : {OtherSubtype(), OtherSpecifier(), VideoFormat(642, 480)}) {
        Globals.ShadingReset = 0;
        EXPECT_EQ(stream_->SetFormat(&format.DataFormat), STATUS_NO_MATCH);
        EXPECT_EQ(Ext()->FrameSize, 1024u * 768 * 3);
        EXPECT_EQ(Ext()->TransfersPerFrame, 2u);
        EXPECT_EQ(Ext()->CommandBlock.Width, 1024u);
        EXPECT_EQ(Ext()->CommandBlock.Height, 768u);
        EXPECT_EQ(Globals.ShadingReset, 0u);
    }
    const KS_DATAFORMAT_VIDEOINFOHEADER accepted = VideoFormat(800, 600);
    EXPECT_EQ(stream_->SetFormat(&accepted.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->FrameWidth, 800u);
}

}  // namespace
}  // namespace streamtest
