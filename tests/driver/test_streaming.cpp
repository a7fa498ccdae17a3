// The streaming engine under the manual clock: start and stop, frame
// assembly from the bulk reads, the hand-off to the work item, pipe recovery
// and the delivery timer's pacing and frame headers.
#include <cstring>

#include <algorithm>
#include <atomic>

#include "driver/streaming/streaming.h"
#include "sim/camera_model.h"
#include "tests/driver/streaming_fixture.h"

namespace streamtest {
namespace {

// The length of a full bulk read, 524288 bytes. It can be seen from 1280 x 1024: 1310720 raw bytes
// are two full reads and 262144 more.
constexpr uint32_t F = kReadSlotBytes;

using StreamingTest = ManualStreamTest;

// ----------------------------------------------------------- start and stop
TEST_F(StreamingTest, StartsOnceAcrossPauseRunToggles)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    // Pause and run belong to the same run of the engine. Leaving run for pause keeps the reader
    // and its reads alive, and coming back must not start them again.
    SetState(KSSTATE_PAUSE);
    SetState(KSSTATE_RUN);

    const standin::UsbBusCounters counters = usb_->bus.Counters();
    EXPECT_EQ(counters.aborts, 2u) << "one start: command and frame pipe";
    EXPECT_EQ(counters.pipeResets, 2u);
    EXPECT_EQ(CountRunState(CommandsSent(), kRunStateStreaming), 1u);
    // The full set of reads is still waiting at the frame pipe, so the toggles neither cancelled
    // nor doubled them.
    EXPECT_EQ(usb_->bus.PendingIn(kFrameEndpoint), kReadSlotCount);
    EXPECT_TRUE(Ext()->FrameTimer.Inserted);
}

TEST_F(StreamingTest, StopSendsStopBlockEndsTheRunAndDisarmsTheTimer)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    SetState(KSSTATE_STOP);

    const std::vector<CameraCommand> commands = CommandsSent();
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().RunState, kRunStateStopped);
    // The stop waits for the reader thread to end. A pointer left here would make the next start
    // believe that one is still running.
    EXPECT_EQ(Ext()->ReaderThreadObject, nullptr);
    EXPECT_EQ(usb_->bus.PendingIn(kFrameEndpoint), 0u) << "the abort returned every read";
    EXPECT_EQ(Ext()->RunReferences, 0) << "every callback of the run has ended";
    EXPECT_FALSE(Ext()->FrameTimer.Inserted);
    // A slot still marked busy would not be available to the next run.
    for (const ReadSlot& slot : Ext()->ReadSlots) {
        EXPECT_EQ(slot.Busy, 0);
    }

    // Stopping again repeats the stop block and the pipe resets.
    SetState(KSSTATE_STOP);
    // The list of commands keeps growing, so the stop block of the first stop is counted again:
    // one from each stop makes two.
    EXPECT_EQ(CountRunState(CommandsSent(), kRunStateStopped), 2u);
}

// A start and a stop run in the thread of the application that asks for
// them: the reader thread's handle and the settings key must be kernel
// handles, and the reader is referenced as a thread.
TEST_F(StreamingTest, HandlesMadeInTheApplicationsThreadAreKernelHandles)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    EXPECT_NE(Ext()->ReaderThreadObject, nullptr);
    SetState(KSSTATE_STOP);
    EXPECT_EQ(TakeViolations(), std::vector<std::string>{});
}

TEST_F(StreamingTest, ThreadThatCannotBeCreatedLeavesTimerCountingDrops)
{
    ASSERT_TRUE(Open(640, 480));
    // Done by hand since the test can't use StartRunning: the thread failure has to be armed
    // before the pause that would create the reader.
    ASSERT_EQ(stream_->IndicateMasterClock(clock_.get()), STATUS_SUCCESS);
    standin::FailThreadCreations(1);
    SetState(KSSTATE_PAUSE);
    SetState(KSSTATE_RUN);
    EXPECT_EQ(Ext()->ReaderThreadObject, nullptr);
    auto request = Submit();

    // The first half period only takes the time reading; the three full periods after it are three
    // frame times with no image. Each counts as a picture and as a drop, hence 3 and 3.
    standin::AdvanceClock(kHalfPeriod + 3 * kPeriod);
    EXPECT_EQ(Context()->PictureNumber, 3);
    EXPECT_EQ(Context()->DropCount, 3);
    SetState(KSSTATE_STOP);
    // The request was accepted in run and found no frame. Stop has to return it even though no
    // reader ever existed.
    ExpectReturned(*request);
}

TEST_F(StreamingTest, StopReturnsRequestsOfBothRings)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    // Three requests for two frames: after the loop two requests are in the ready ring with
    // finished images and the third still waits, so the stop finds something in both.
    std::vector<std::shared_ptr<standin::ReadRequest>> requests = {Submit(), Submit(), Submit()};
    for (int frame = 0; frame < 2; ++frame) {
        SendFrame(640, 480, frame);
        // The work item is run by hand before the next frame is sent. A frame that met a queued
        // job would be dropped.
        ASSERT_EQ(standin::RunWorkItems(), 1u);
    }
    ASSERT_EQ(Ext()->ReadyWrite, 2);

    SetState(KSSTATE_STOP);
    for (const auto& request : requests) {
        ExpectReturned(*request);
    }
    StreamContext* ctx = Context();
    // Stop empties the rings and sets the indices back to 0, so the next run starts from the
    // beginning of both.
    EXPECT_EQ(ctx->WaitingRead, 0u);
    EXPECT_EQ(ctx->WaitingWrite, 0u);
    EXPECT_EQ(Ext()->ReadyRead, 0);
    EXPECT_EQ(Ext()->ReadyWrite, 0);
    for (ULONG i = 0; i < kReadyRingSize; ++i) {
        // The entries are cleared as well as the indices. A leftover pointer would refer to a
        // request that has already been returned.
        EXPECT_EQ(ctx->ReadyRequests[i], nullptr);
    }
}

// --------------------------------------------------------- frame assembly
struct PatternCase {
    // One row of the transfer table: the raw size to open and the lengths of the bulk reads as
    // they complete, in order. Raw frames take one byte per pixel, so width times height is the
    // number of bytes to collect.
    const char* name;
    uint32_t width, height;
    std::vector<uint32_t> transfers;
    size_t firstOfFrame;  // index of the transfer the complete frame starts with
};

class TransferPatternTest : public ManualStreamTest, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(TransferPatternTest, AssemblesTheFrameTheTransfersCarry)
{
    const PatternCase& c = GetParam();
    ASSERT_TRUE(Open(LONG(c.width), LONG(c.height)));
    StartRunning();
    // Without a waiting request the finished frame would not be queued, and the count of work
    // items could not tell that it was complete.
    auto request = Submit();

    std::vector<std::vector<uint8_t>> payloads;
    for (size_t i = 0; i < c.transfers.size(); ++i) {
        // The seed changes with the index, so the transfers differ in content. A transfer stored
        // at the wrong place, or one kept from a discarded frame, shows in the comparison.
        payloads.push_back(PatternFrame(c.transfers[i], 1, uint32_t(i + 7)));
        CompleteTransfer(payloads.back().data(), c.transfers[i]);
    }
    ASSERT_EQ(standin::PendingWorkItems(), 1u) << "exactly one frame completed";

    std::vector<uint8_t> expected;
    // The expected frame is built from firstOfFrame to the end of the list; what comes before that
    // index has to be thrown away.
    for (size_t i = c.firstOfFrame; i < payloads.size(); ++i) {
        expected.insert(expected.end(), payloads[i].begin(), payloads[i].end());
    }
    // Checks the table row itself: its lengths must add up to one raw frame before the comparison
    // means anything.
    ASSERT_EQ(expected.size(), size_t(c.width) * c.height);
    EXPECT_EQ(std::memcmp(Ext()->AssemblyFrame, expected.data(), expected.size()), 0);
    // The countdown is back at its full value, ready for the first transfer of the next frame.
    EXPECT_EQ(Ext()->TransfersLeft, LONG(Ext()->TransfersPerFrame));
}

INSTANTIATE_TEST_SUITE_P(Patterns, TransferPatternTest,
                         ::testing::Values(PatternCase{"Full1280x1024", 1280, 1024, {F, F, 262144}, 0},
                                           PatternCase{"Full1024x768", 1024, 768, {F, 262144}, 0},
                                           PatternCase{"Single800x600", 800, 600, {480000}, 0},
                                           PatternCase{"Single640x480", 640, 480, {307200}, 0},
                                           PatternCase{"ZeroLengthEnd1024x512", 1024, 512, {F, 0}, 0},
                                           PatternCase{"ShortTransferFirst", 1280, 1024, {262144, F, F, 262144}, 1},
                                           PatternCase{"WrongLengthLast", 1280, 1024, {F, F, 262143, F, F, 262144}, 3},
                                           PatternCase{"FullWhereLastWasDue", 1280, 1024, {F, F, F, F, F, 262144}, 3},
                                           PatternCase{"WrongLengthSingle", 800, 600, {479999, 480000}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bus that breaks its contract: while set, the next read it completes
// claims one byte more than its slot holds.
std::atomic<bool> overstateNextRead = false;

NTSTATUS NTAPI OverstatingReadComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* ext = static_cast<CameraExtension*>(context);
    for (ReadSlot& slot : ext->ReadSlots) {
        if (slot.Irp == irp && overstateNextRead.exchange(false)) {
            slot.Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = kReadSlotBytes + 1;
        }
    }
    return ReadComplete(device, irp, context);
}

// Such a read is no transfer of the frame: passing over it would join the
// pieces around it into a frame, so it abandons the partial frame as a
// wrong length does.
TEST_F(StreamingTest, AReadClaimingMoreThanItsSlotAbandonsThePartialFrame)
{
    ASSERT_TRUE(Open(1280, 1024));
    StartRunning();
    auto request = Submit();
    CompleteTransfer(F);
    // Every read is in flight now; each completes through the faulty bus.
    for (ReadSlot& slot : Ext()->ReadSlots) {
        slot.StackLocation->CompletionRoutine = OverstatingReadComplete;
    }
    overstateNextRead = true;
    CompleteTransfer(F);
    EXPECT_FALSE(overstateNextRead);
    CompleteTransfer(F);
    CompleteTransfer(262144);
    EXPECT_EQ(standin::PendingWorkItems(), 0u) << "no frame of three pieces around the faulty one";

    const std::vector<uint8_t> frame = PatternFrame(1280, 1024, 5);
    SendFrame(frame, 1280, 1024);
    ASSERT_EQ(standin::PendingWorkItems(), 1u);
    EXPECT_EQ(std::memcmp(Ext()->AssemblyFrame, frame.data(), frame.size()), 0);
}

TEST_F(StreamingTest, FramesWithoutRequestReuseOneRawFrame)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    SendFrame(640, 480, 1);
    // Remembered to show that a frame nobody asked for is overwritten by the next one.
    PUCHAR first = Ext()->AssemblyFrame;
    SendFrame(640, 480, 2);
    EXPECT_EQ(Ext()->AssemblyFrame, first);
    // The write index advanced for the first frame only; a dropped frame does not use up another
    // raw frame.
    EXPECT_EQ(Ext()->RawWriteIndex, 1);
    EXPECT_EQ(standin::PendingWorkItems(), 0u);
    // The count raised for a frame has to be taken back when the frame is dropped, or later frames
    // would find the engine busy.
    EXPECT_EQ(Ext()->WorkPending, 0);
}

TEST_F(StreamingTest, FramesArrivingWhileAJobIsQueuedAreDropped)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    // The second request is there so that frames 2 and 3 are dropped because of the queued job and
    // not for want of a request.
    std::vector<std::shared_ptr<standin::ReadRequest>> requests = {Submit(), Submit()};

    SendFrame(640, 480, 1);
    PUCHAR processed = Ext()->AssemblyFrame;
    // Frame 2 goes into another raw frame, since the first belongs to the job. Frame 3 then reuses
    // the one frame 2 was dropped from.
    SendFrame(640, 480, 2);
    PUCHAR dropped = Ext()->AssemblyFrame;
    SendFrame(640, 480, 3);
    EXPECT_NE(dropped, processed) << "the job's RawFrame is never refilled while it waits";
    EXPECT_EQ(Ext()->AssemblyFrame, dropped);
    EXPECT_EQ(standin::PendingWorkItems(), 1u);
    // Each of the three frames raised the count; the two dropped ones leave it raised while the
    // job waits.
    EXPECT_EQ(Ext()->WorkPending, 3);

    EXPECT_EQ(standin::RunWorkItems(), 1u);
    // The job sets the count to 0 in one go. Taking off one would leave 2, and no later frame
    // could be handed off.
    EXPECT_EQ(Ext()->WorkPending, 0) << "the job clears the raises of the dropped frames";
    EXPECT_EQ(Ext()->RawDoneIndex, 0);
    SendFrame(640, 480, 4);
    EXPECT_EQ(standin::PendingWorkItems(), 1u) << "the second request gets the next frame";
}

TEST_F(StreamingTest, FullReadyRingDropsFramesAtAssembly)
{
    ASSERT_TRUE(Open(640, 480));
    // Started without a master clock and with time standing still, so nothing is delivered and the
    // ready ring can fill up.
    StartRunning(false);
    std::vector<std::shared_ptr<standin::ReadRequest>> requests;
    for (int i = 0; i < 5; ++i) {
        requests.push_back(Submit());
    }
    // Four processed frames fill the ready ring. The fifth request stays in the waiting ring,
    // which rules out a missing request as the reason for the drop that follows.
    for (int frame = 0; frame < 4; ++frame) {
        SendFrame(640, 480, frame);
        ASSERT_EQ(standin::RunWorkItems(), 1u);
    }
    SendFrame(640, 480, 9);
    EXPECT_EQ(standin::PendingWorkItems(), 0u);
    EXPECT_EQ(Ext()->WorkPending, 0);
    // Dropping the frame must not cost a request: the four ready ones keep their images and the
    // fifth waits on.
    for (const auto& request : requests) {
        EXPECT_FALSE(request->completed);
    }
}

TEST_F(StreamingTest, CancelledRequestLeavesAHoleTheNextFrameFallsInto)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    auto cancelled = Submit();
    auto kept = Submit();
    // The cancel empties the request's entry in place. Closing the gap would mean moving entries
    // that others index.
    stream_->Cancel(cancelled);
    ExpectReturned(*cancelled);
    EXPECT_EQ(Context()->WaitingRead, 0u) << "a cancel leaves the indices alone";
    EXPECT_EQ(Context()->WaitingWrite, 2u);

    SendFrame(640, 480, 1);
    EXPECT_EQ(standin::PendingWorkItems(), 0u) << "dropped: the entry at the read index is empty";
    EXPECT_EQ(Ext()->WorkPending, 0);
    // The frame is spent on stepping over the hole, so the read index moves from 0 to 1. The next
    // frame then finds the kept request there.
    EXPECT_EQ(Context()->WaitingRead, 1u);
    SendFrame(640, 480, 2);
    EXPECT_EQ(standin::PendingWorkItems(), 1u);
}

TEST_F(StreamingTest, HandOffWithoutMemoryReturnsTheRequestAndStreamingGoesOn)
{
    for (uint64_t failing : {1u, 2u}) {  // the FrameJob, then the work item
        SCOPED_TRACE(failing);
        ASSERT_TRUE(Open(640, 480));
        StartRunning();
        auto starved = Submit();
        // Armed after the request is parked, so the counted allocations are those of the hand-off.
        standin::FailAllocationNumber(failing);
        SendFrame(640, 480, 1);
        standin::StopFailingAllocations();
        // The request has already left the ring when the allocation fails. Nobody else would
        // return it later, so the hand-off has to.
        ExpectReturned(*starved);
        EXPECT_EQ(standin::PendingWorkItems(), 0u);
        // The raise must be undone on both failure paths; otherwise the frame sent below would be
        // dropped as if a job were queued.
        EXPECT_EQ(Ext()->WorkPending, 0);

        auto served = Submit();
        SendFrame(640, 480, 2);
        EXPECT_EQ(standin::PendingWorkItems(), 1u);
        // The served request's job is still queued at this point. Closing returns it and makes
        // room for the open of the next round.
        Close();
        ExpectReturned(*served);
    }
}

// ------------------------------------------------------------ pipe recovery
// One whole recovery between the two counts: the frame pipe aborted, port and
// pipe reset, the error cleared.
void ExpectOneRecovery(CameraExtension* ext, const standin::UsbBusCounters& before,
                       const standin::UsbBusCounters& after)
{
    EXPECT_EQ(after.aborts, before.aborts + 1);
    EXPECT_EQ(after.portResets, before.portResets + 1);
    EXPECT_EQ(after.pipeResets, before.pipeResets + 1);
    EXPECT_EQ(ext->TransferError, 0);
}

// ------------------------------------------------------------ pipe recovery
class TransferErrorTest : public ManualStreamTest, public ::testing::WithParamInterface<USBD_STATUS> {};

TEST_P(TransferErrorTest, RecoversThePipeAndKeepsTheFrameInStep)
{
    ASSERT_TRUE(Open(1280, 1024));
    StartRunning();
    auto request = Submit();
    const std::vector<uint8_t> raw = PatternFrame(1280, 1024, 5);
    const standin::UsbBusCounters before = usb_->bus.Counters();

    CompleteTransfer(raw.data(), F);
    // The failed read carries nothing and leaves the assembly where it was;
    // the reader aborts, waits for the reads, resets port and pipe, refills.
    CompleteTransfer(nullptr, 0, GetParam());
    const standin::UsbBusCounters after = usb_->bus.Counters();
    EXPECT_EQ(after.portStatusQueries, before.portStatusQueries + 1);
    ExpectOneRecovery(Ext(), before, after);

    CompleteTransfer(raw.data() + F, F);
    CompleteTransfer(raw.data() + 2 * F, 262144);
    ASSERT_EQ(standin::PendingWorkItems(), 1u);
    EXPECT_EQ(std::memcmp(Ext()->AssemblyFrame, raw.data(), raw.size()), 0);
    EXPECT_EQ(usb_->bus.Counters().aborts, after.aborts) << "the aborted reads' own errors are not recovered again";
}

INSTANTIATE_TEST_SUITE_P(ErrorClasses, TransferErrorTest,
                         ::testing::Values(USBD_STATUS_INVALID_PARAMETER, USBD_STATUS_BABBLE_DETECTED,
                                           USBD_STATUS_XACT_ERROR, USBD_STATUS_CRC),
                         [](const auto& info) {
                             switch (info.param) {
                             case USBD_STATUS_INVALID_PARAMETER:
                                 return std::string("InvalidParameter");
                             case USBD_STATUS_BABBLE_DETECTED:
                                 return std::string("Babble");
                             case USBD_STATUS_XACT_ERROR:
                                 return std::string("Xact");
                             default:
                                 return std::string("Other");
                             }
                         });

// An abort the bus fails ends no read, and waiting for them could last
// until the stop: the recovery keeps the error and runs whole again at the
// reader's next pass, with the frame still in step.
TEST_F(StreamingTest, AFailedAbortIsTriedAgainAtTheNextPass)
{
    ASSERT_TRUE(Open(1280, 1024));
    StartRunning();
    auto request = Submit();
    const std::vector<uint8_t> raw = PatternFrame(1280, 1024, 5);
    const standin::UsbBusCounters before = usb_->bus.Counters();

    usb_->bus.FailAborts(1);
    CompleteTransfer(nullptr, 0, USBD_STATUS_XACT_ERROR);
    standin::UsbBusCounters after = usb_->bus.Counters();
    EXPECT_EQ(after.portStatusQueries, before.portStatusQueries + 1);
    EXPECT_EQ(after.aborts, before.aborts);
    EXPECT_EQ(after.portResets, before.portResets) << "nothing reset behind reads still in flight";
    EXPECT_NE(Ext()->TransferError, 0);

    CompleteTransfer(raw.data(), F);
    after = usb_->bus.Counters();
    EXPECT_EQ(after.portStatusQueries, before.portStatusQueries + 2);
    ExpectOneRecovery(Ext(), before, after);

    CompleteTransfer(raw.data() + F, F);
    CompleteTransfer(raw.data() + 2 * F, 262144);
    ASSERT_EQ(standin::PendingWorkItems(), 1u);
    EXPECT_EQ(std::memcmp(Ext()->AssemblyFrame, raw.data(), raw.size()), 0);
}

TEST_F(StreamingTest, UnplugEndsTheRunAndReturnsEveryRequest)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    auto ready = Submit();
    auto waiting = Submit();
    SendFrame(640, 480);
    // Puts the first request into the ready ring while the second stays in the waiting ring, so
    // the unplug has to empty both.
    ASSERT_EQ(standin::RunWorkItems(), 1u);

    usb_->bus.Unplug();
    // The return happens on another thread, so the test polls for it instead of checking once.
    ASSERT_TRUE(Eventually([&] { return ready->completed && waiting->completed; }));
    ExpectReturned(*ready);
    ExpectReturned(*waiting);
    EXPECT_EQ(Context()->StreamState, KSSTATE_STOP);
    // The two aborts are those of the start.
    EXPECT_EQ(usb_->bus.Counters().aborts, 2u) << "no recovery for a camera that is gone";

    // The engine has put the state back to stop by itself, so a request that comes later is
    // returned at once like in any stopped stream.
    auto late = Submit();
    ExpectReturned(*late);
}

// --------------------------------------------------------------- delivery
TEST_F(StreamingTest, FirstTimerRunComesHalfAPeriodAfterStart)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    auto request = Submit();
    SendFrame(640, 480);
    ASSERT_EQ(standin::RunWorkItems(), 1u);

    standin::AdvanceClock(kHalfPeriod - 1);
    EXPECT_EQ(Context()->NextDueTime, 0);
    standin::AdvanceClock(1);
    EXPECT_EQ(Context()->NextDueTime, StreamTime() + kPeriod)
        << "the first frame is due a period after the first reading";
    EXPECT_FALSE(request->completed);

    standin::AdvanceClock(kPeriod);
    ExpectDelivered(*request, 640 * 480 * 3);
    EXPECT_EQ(request->header.PresentationTime.Time, StreamTime());
    EXPECT_EQ(request->header.OptionsFlags, 0x110u);
    EXPECT_EQ(request->frameInfo.PictureNumber, 1);
    EXPECT_EQ(request->frameInfo.DropCount, 0);
}

TEST_F(StreamingTest, FrameTimeWithoutImageIsADropAndMarksTheNextFrame)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    auto first = Submit();
    auto second = Submit();
    SendFrame(640, 480, 1);
    ASSERT_EQ(standin::RunWorkItems(), 1u);
    standin::AdvanceClock(kHalfPeriod + kPeriod);
    ExpectDelivered(*first, 640 * 480 * 3);

    // This frame time counts as picture 2 and as a drop, because no image is in the ready ring.
    standin::AdvanceClock(kPeriod);  // due, nothing ready
    EXPECT_EQ(Context()->DropCount, 1);
    SendFrame(640, 480, 2);
    ASSERT_EQ(standin::RunWorkItems(), 1u);
    standin::AdvanceClock(kPeriod);
    ExpectDelivered(*second, 640 * 480 * 3);
    // 0x110 with the bit 0x4 added, which marks a frame that follows a drop. The numbers fit:
    // picture 1 was delivered, 2 dropped, and this is picture 3 with a drop count of 1.
    EXPECT_EQ(second->header.OptionsFlags, 0x114u);
    EXPECT_EQ(second->frameInfo.PictureNumber, 3);
    EXPECT_EQ(second->frameInfo.DropCount, 1);

    standin::AdvanceClock(kPeriod);  // another drop, no request left to mark
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    ASSERT_EQ(stream_->GetProperty(PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, &dropped,
                                   sizeof dropped),
              STATUS_SUCCESS);
    // The dropped-frames property reads the same counters as the frame headers, so the fourth
    // frame time makes 4 pictures and 2 drops although only two images were delivered.
    EXPECT_EQ(dropped.PictureNumber, 4);
    EXPECT_EQ(dropped.DropCount, 2);
    EXPECT_EQ(dropped.AverageFrameSize, 640u * 480 * 3);
}

TEST_F(StreamingTest, PauseStopsDeliveryButNotTheTimer)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning();
    auto request = Submit();
    SendFrame(640, 480);
    ASSERT_EQ(standin::RunWorkItems(), 1u);
    SetState(KSSTATE_PAUSE);

    // Ten periods in pause change neither counter: time spent paused is not a series of drops.
    standin::AdvanceClock(10 * kPeriod);
    EXPECT_FALSE(request->completed);
    EXPECT_EQ(Context()->PictureNumber, 0);
    EXPECT_EQ(Context()->DropCount, 0);
    // The timer goes on through a pause, so going back to run does not have to arm it.
    EXPECT_TRUE(Ext()->FrameTimer.Inserted);

    SetState(KSSTATE_RUN);
    // Half a period is enough here. After a fresh start the first timer run only takes its
    // reading; after this pause it delivers the image at once.
    standin::AdvanceClock(kHalfPeriod);
    ExpectDelivered(*request, 640 * 480 * 3);
    EXPECT_EQ(request->frameInfo.PictureNumber, 1);
}

TEST_F(StreamingTest, WithoutMasterClockOneFrameIsDeliveredAndTheRestReturnedAtStop)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning(false);
    std::vector<std::shared_ptr<standin::ReadRequest>> requests = {Submit(), Submit(), Submit()};
    SendFrame(640, 480, 1);
    ASSERT_EQ(standin::RunWorkItems(), 1u);
    // Without a clock the frame goes out on the first timer run, with a presentation time of 0,
    // where a start with a clock would wait one more period.
    standin::AdvanceClock(kHalfPeriod);
    ExpectDelivered(*requests[0], 640 * 480 * 3);
    EXPECT_EQ(requests[0]->header.PresentationTime.Time, 0);

    for (int frame = 2; frame <= 3; ++frame) {
        SendFrame(640, 480, frame);
        ASSERT_EQ(standin::RunWorkItems(), 1u);
    }
    standin::AdvanceClock(20 * kPeriod);
    // The two images are finished and held in the ready ring, but twenty periods do not make them
    // due. They are not counted as pictures or drops either; the stop returns their requests
    // without data.
    EXPECT_FALSE(requests[1]->completed);
    EXPECT_FALSE(requests[2]->completed);
    EXPECT_EQ(Context()->PictureNumber, 1);

    SetState(KSSTATE_STOP);
    ExpectReturned(*requests[1]);
    ExpectReturned(*requests[2]);
}

// Time cuts a frame only between two pieces that both have one: without a
// master clock the pieces are joined however far apart they come, and a
// clock given in the middle of a frame does not cut the frame it finds.
TEST_F(StreamingTest, FramesAreCutByTimeOnlyBetweenTwoTimedPieces)
{
    ASSERT_TRUE(Open(1280, 1024));
    StartRunning(false);
    auto request = Submit();
    const std::vector<uint8_t> raw = PatternFrame(1280, 1024, 5);
    CompleteTransfer(raw.data(), F);
    standin::AdvanceClock(10 * kPeriod);
    CompleteTransfer(raw.data() + F, F);
    ASSERT_EQ(stream_->IndicateMasterClock(clock_.get()), STATUS_SUCCESS);
    standin::AdvanceClock(10 * kPeriod);
    CompleteTransfer(raw.data() + 2 * F, 262144);
    ASSERT_EQ(standin::PendingWorkItems(), 1u);
    EXPECT_EQ(std::memcmp(Ext()->AssemblyFrame, raw.data(), raw.size()), 0);
}

TEST(HalfPeriodDueTime, IsAlwaysRelativeAndInTheFuture)
{
    // A negative due time is relative in a kernel timer. Half the period is rounded down, so
    // 250000 and 250001 both give -125000. For 1 and 0 the half would be 0, which is not a
    // relative time, so the result is held at -1.
    EXPECT_EQ(HalfPeriodDueTime(250000), -125000);
    EXPECT_EQ(HalfPeriodDueTime(250001), -125000);
    EXPECT_EQ(HalfPeriodDueTime(1), -1);
    EXPECT_EQ(HalfPeriodDueTime(0), -1);
}

}  // namespace
}  // namespace streamtest
