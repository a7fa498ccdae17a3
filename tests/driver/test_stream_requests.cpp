// The capture pin's stream requests: open, capture requests and their ring,
// stream state, stream properties, master clock and format requests.
#include <algorithm>

#include "driver/adapter/stream_descriptors.h"
#include "driver/adapter/stream_requests.h"
#include "tests/driver/streaming_fixture.h"

namespace streamtest {
namespace {

using StreamRequestTest = ManualStreamTest;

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

// A stream property request as a raw SRB, past the stream class's table.
NTSTATUS RawStreamProperty(standin::Stream& stream, const GUID& set, ULONG id, PVOID buffer, ULONG size,
                           ULONG* returned)
{
    KSPROPERTY property{};
    property.Set = set;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_GET;
    STREAM_PROPERTY_DESCRIPTOR descriptor{};
    descriptor.Property = &property;
    descriptor.PropertyInfo = buffer;
    descriptor.PropertyInputSize = descriptor.PropertyOutputSize = size;
    return stream.SendControl(SRB_GET_STREAM_PROPERTY, &descriptor, returned);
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
    standin::FailAllocationNumber(1);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_FALSE(Open(VideoFormat(640, 480), &status));
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Context(), nullptr);
}

TEST_F(StreamRequestTest, OpenTakesTheFramePeriodOrTheDefault)
{
    ASSERT_TRUE(Open(VideoFormat(640, 480, 0)));
    EXPECT_EQ(Context()->AvgTimePerFrame, kPeriod) << "a zero period would stall the timer";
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
    EXPECT_EQ(Context()->StreamState, KSSTATE_STOP);
    EXPECT_EQ(Context()->StreamObject, stream_->Object());
}

// -------------------------------------------------------- capture requests
TEST_F(StreamRequestTest, CaptureRequestsOutsideRunAreReturnedAtOnce)
{
    ASSERT_TRUE(Open(640, 480));
    for (KSSTATE state : {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
        SCOPED_TRACE(state);
        SetState(state);
        ExpectReturned(*Submit());
    }
    EXPECT_EQ(stream_->SubmitWrite(), STATUS_NOT_IMPLEMENTED);
}

TEST_F(StreamRequestTest, RingKeepsFifteenRequestsAndReturnsTheNextAtOnce)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    std::vector<std::shared_ptr<standin::ReadRequest>> parked;
    for (ULONG i = 0; i + 1 < kWaitingRingSize; ++i) {
        parked.push_back(Submit());
    }
    auto refused = Submit();
    ExpectReturned(*refused);
    for (const auto& request : parked) {
        EXPECT_FALSE(request->completed);
    }
    EXPECT_EQ(Context()->WaitingWrite, kWaitingRingSize - 1);

    // One taken for a frame makes room for one more.
    SendFrame(640, 480);
    parked.push_back(Submit());
    EXPECT_FALSE(parked.back()->completed);
    Close();
    for (const auto& request : parked) {
        ExpectReturned(*request);
    }
}

// ------------------------------------------------------------ stream state
TEST_F(StreamRequestTest, StreamStateIsReportedAndPauseSaysNoData)
{
    ASSERT_TRUE(Open(640, 480));
    struct Case {
        KSSTATE state;
        NTSTATUS status;
    };
    for (const Case& c : {Case{KSSTATE_STOP, STATUS_SUCCESS}, Case{KSSTATE_PAUSE, STATUS_NO_DATA_DETECTED},
                          Case{KSSTATE_RUN, STATUS_SUCCESS}}) {
        SCOPED_TRACE(c.state);
        SetState(c.state);
        KSSTATE reported = KSSTATE_ACQUIRE;
        EXPECT_EQ(stream_->GetState(&reported), c.status);
        EXPECT_EQ(reported, c.state);
        ULONG bytes = 0;
        stream_->SendControl(SRB_GET_STREAM_STATE, nullptr, &bytes);
        EXPECT_EQ(bytes, sizeof(KSSTATE));
    }
}

// ------------------------------------------------------- stream properties
TEST_F(StreamRequestTest, AllocatorFramingAsksForFiveFramesOfTheImageSize)
{
    for (auto [width, height] : {std::pair{1280, 1024}, std::pair{640, 480}}) {
        SCOPED_TRACE(width);
        ASSERT_TRUE(Open(width, height));
        KSALLOCATOR_FRAMING framing{};
        ULONG returned = 0;
        ASSERT_EQ(stream_->GetProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing,
                                       sizeof framing, &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, 24u);
        EXPECT_EQ(framing.RequirementsFlags, 0x80000003u);
        EXPECT_EQ(framing.PoolType, ULONG(NonPagedPool));
        EXPECT_EQ(framing.Frames, 5u);
        EXPECT_EQ(framing.FrameSize, ULONG(width * height * 3));
        EXPECT_EQ(framing.FileAlignment, 0u);
        EXPECT_EQ(framing.Reserved, 0u);
        Close();
    }
}

TEST_F(StreamRequestTest, DroppedFramesFillsTheCountersOnly)
{
    ASSERT_TRUE(Open(800, 600));
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    dropped.Property.Flags = 0x5A5A;
    dropped.PictureNumber = dropped.DropCount = 77;
    ULONG returned = 0;
    ASSERT_EQ(stream_->GetProperty(PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, &dropped,
                                   sizeof dropped, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 48u);
    EXPECT_EQ(dropped.Property.Flags, 0x5A5Au);
    EXPECT_EQ(dropped.PictureNumber, 0);
    EXPECT_EQ(dropped.DropCount, 0);
    EXPECT_EQ(dropped.AverageFrameSize, 800u * 600 * 3);
}

// The stream class refuses a buffer below the item's minimum before the
// driver sees it; sent as raw SRBs, a short buffer and none at all are
// refused by the driver itself, with nothing written.
TEST_F(StreamRequestTest, StreamPropertiesWithoutRoomForTheAnswerAreRefused)
{
    ASSERT_TRUE(Open(640, 480));
    struct Case {
        const char* name;
        GUID set;
        ULONG id;
        ULONG answerBytes;
    };
    const Case cases[] = {
        {"framing", KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, sizeof(KSALLOCATOR_FRAMING)},
        {"dropped frames", PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
         sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)},
    };
    for (const Case& c : cases) {
        for (const bool withBuffer : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.name << (withBuffer ? ", one byte short" : ", no buffer"));
            std::vector<uint8_t> buffer(c.answerBytes, 0xA5);
            ULONG returned = 99;
            EXPECT_EQ(RawStreamProperty(*stream_, c.set, c.id, withBuffer ? buffer.data() : nullptr,
                                        withBuffer ? c.answerBytes - 1 : c.answerBytes, &returned),
                      STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(returned, 0u);
            EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xA5), std::ptrdiff_t(buffer.size()));
        }
    }
}

// Ids the stream's property sets do not list, sent as raw SRBs past the
// stream class's table: not implemented, nothing written.
TEST_F(StreamRequestTest, StreamPropertyIdsOutsideTheSetsAreNotImplemented)
{
    ASSERT_TRUE(Open(640, 480));
    for (const GUID& set : {KSPROPSETID_Connection, PROPSETID_VIDCAP_DROPPEDFRAMES}) {
        std::vector<uint8_t> buffer(64, 0xA5);
        ULONG returned = 99;
        EXPECT_EQ(RawStreamProperty(*stream_, set, 9, buffer.data(), ULONG(buffer.size()), &returned),
                  STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xA5), std::ptrdiff_t(buffer.size()));
    }
}

TEST_F(StreamRequestTest, VideoControlStreamPropertyIsNotImplementedAndKeepsTheClock)
{
    ASSERT_TRUE(Open(640, 480));
    ASSERT_EQ(stream_->IndicateMasterClock(clock_.get()), STATUS_SUCCESS);
    KSPROPERTY_VIDEOCONTROL_CAPS_S caps{};
    EXPECT_EQ(stream_->GetProperty(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, &caps, sizeof caps),
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Context()->MasterClock, clock_->Handle());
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

TEST_F(StreamRequestTest, OtherControlCommandsAreNotImplemented)
{
    ASSERT_TRUE(Open(640, 480));
    for (SRB_COMMAND command :
         {SRB_SET_STREAM_PROPERTY, SRB_GET_DATA_FORMAT, SRB_OPEN_MASTER_CLOCK, SRB_CLOSE_MASTER_CLOCK,
          SRB_SET_STREAM_RATE, SRB_PROPOSE_STREAM_RATE, SRB_UNKNOWN_STREAM_COMMAND}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(stream_->SendControl(command, nullptr), STATUS_NOT_IMPLEMENTED);
    }
}

}  // namespace
}  // namespace streamtest
