// The capture pin's stream requests as the stream class sees them: capture
// requests outside RUN, stream state, stream properties and the commands the
// pin does not take. Run on the linked driver and on the binary.
#include <algorithm>

#include "tests/driver/streaming_fixture.h"
#include "tests/support/bare_property.h"

namespace streamtest {
namespace {

using StreamRequestTest = ManualStreamTest;

// A stream property request as a raw SRB, past the stream class's table.
NTSTATUS RawStreamProperty(standin::Stream& stream, const GUID& set, ULONG id, PVOID buffer, ULONG size,
                           ULONG* returned)
{
    return support::BareStreamProperty(stream, SRB_GET_STREAM_PROPERTY, set, id, KSPROPERTY_TYPE_GET, buffer, size,
                                       returned);
}

// -------------------------------------------------------- capture requests
TEST_F(StreamRequestTest, CaptureRequestsOutsideRunAreReturnedAtOnce)
{
    ASSERT_TRUE(Open(640, 480));
    for (KSSTATE state : {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
        SCOPED_TRACE(state);
        SetState(state);
        ExpectReturned(*Submit(640 * 480 * 3));
    }
    EXPECT_EQ(stream_->SubmitWrite(), STATUS_NOT_IMPLEMENTED);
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

// ------------------------------------------------------------------ other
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
