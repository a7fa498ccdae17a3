// The command and status blocks on the wire, the synchronous URB submission,
// the two camera transfers and the command lock.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <atomic>
#include <thread>

#include "driver/usb/camera_transfers.h"
#include "sim/camera_model.h"
#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

// One row sets the compiler's own offset and width of a member beside the literal wire values; the
// name serves just to label a failure.
struct FieldLayout {
    const char* name;
    size_t offset;
    size_t width;
    size_t expectedOffset;
    size_t expectedWidth;
};

// The numbers passed in are the expected pair, while the measured pair comes from offsetof and
// sizeof. FIELD(Gain, 36, 3) yields the string "Gain", the two measured values, then 36 and 3.
#define FIELD(name, offset, width)                                                       \
    FieldLayout                                                                          \
    {                                                                                    \
#name, offsetof(CameraCommand, name), sizeof(CameraCommand::name), offset, width \
    }

TEST(CameraCommandLayout, EveryFieldSitsAtItsWireOffset)
{
    // Each row starts where the previous one ends, so padding anywhere would show: Gain at 36 is
    // three bytes wide, which puts Control at 39, and CameraParam3 at 44 ends the block at 48.
    const FieldLayout fields[] = {
        FIELD(HeaderWord, 0, 2), FIELD(Opcode, 2, 1),        FIELD(Fixed3, 3, 1),        FIELD(Fixed4, 4, 4),
        FIELD(Fixed8, 8, 4),     FIELD(Fixed12, 12, 4),      FIELD(Height, 16, 4),       FIELD(Width, 20, 4),
        FIELD(OffsetX, 24, 4),   FIELD(OffsetY, 28, 4),      FIELD(Exposal, 32, 4),      FIELD(Gain, 36, 3),
        FIELD(Control, 39, 1),   FIELD(RunState, 40, 1),     FIELD(CameraParam1, 41, 1), FIELD(CameraParam2, 42, 1),
        FIELD(Fixed43, 43, 1),   FIELD(CameraParam3, 44, 4),
    };
    for (const FieldLayout& f : fields) {
        EXPECT_EQ(f.offset, f.expectedOffset) << f.name;
        EXPECT_EQ(f.width, f.expectedWidth) << f.name;
    }
    // The last field ends at 44 + 4 = 48, so this also rules out padding after it.
    EXPECT_EQ(sizeof(CameraCommand), 48u);
    EXPECT_EQ(sizeof(CameraStatus), 64u);
    EXPECT_EQ(offsetof(CameraStatus, Bytes), 0u);
}

#undef FIELD

// ------------------------------------------------- against a scripted bus
// A record that has never been initialised, pointed at a scripted bus: the
// transfer routines need only the device object and the pipes.
class CameraTransfers : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        ext_ = std::make_unique<CameraExtension>();
        ext_->PhysicalDeviceObject = bus_.PhysicalDeviceObject();
        // Endpoint order fixes the roles: 0 carries commands, 1 frames, 2 status.
        ext_->CommandPipe = bus_.PipeHandle(0);
        ext_->FramePipe = bus_.PipeHandle(1);
        ext_->StatusPipe = bus_.PipeHandle(2);
    }

    // Three endpoints, so that PipeHandle(2) exists. It is declared before ext_, which holds its
    // handles, and therefore outlives it.
    ScriptedBus bus_{3};
    std::unique_ptr<CameraExtension> ext_;
};

// pend chooses whether the bus completes the request inside the call or later; busStatus is the
// result it completes with in either case.
struct SubmitCase {
    bool pend;
    NTSTATUS busStatus;
};

class SubmitUrbSyncPaths : public CameraTransfers, public ::testing::WithParamInterface<SubmitCase> {};

// Whether the bus answers at once or later, the caller gets the final status
// and the URB as the bus left it.
TEST_P(SubmitUrbSyncPaths, ReturnsTheFinalStatusWithTheTransferDone)
{
    bus_.pend = GetParam().pend;
    bus_.bulkStatus = GetParam().busStatus;
    // Less than the 48 bytes requested, so the length check below passes only if the bus's count
    // is written back into the URB and survives the return.
    bus_.bulkBytes = 20;
    uint8_t data[48] = {1, 2, 3};
    URB urb{};
    urb.UrbBulkOrInterruptTransfer.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    urb.UrbBulkOrInterruptTransfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb.UrbBulkOrInterruptTransfer.PipeHandle = ext_->CommandPipe;
    urb.UrbBulkOrInterruptTransfer.TransferBuffer = data;
    urb.UrbBulkOrInterruptTransfer.TransferBufferLength = sizeof(data);

    EXPECT_EQ(SubmitUrbSync(ext_.get(), &urb), GetParam().busStatus);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 20u);
    // One transfer reached the bus, and its third byte is the 3 from data, which shows that the
    // caller's buffer was really sent even when the reported status is an error.
    ASSERT_EQ(bus_.OutData().size(), 1u);
    EXPECT_EQ(bus_.OutData()[0][2], 3);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SubmitUrbSyncPaths,
                         ::testing::Values(SubmitCase{false, STATUS_SUCCESS}, SubmitCase{false, STATUS_IO_DEVICE_ERROR},
                                           SubmitCase{true, STATUS_SUCCESS}, SubmitCase{true, STATUS_IO_DEVICE_ERROR}),
                         [](const ::testing::TestParamInfo<SubmitCase>& info) {
                             // gtest needs a distinct alphanumeric name for each case; the two
                             // halves combine into names such as PendingError.
                             return std::string(info.param.pend ? "Pending" : "AtOnce") +
                                    (NT_SUCCESS(info.param.busStatus) ? "Success" : "Error");
                         });

TEST_F(CameraTransfers, SubmitUrbSyncWithoutAnIrpReportsNoResources)
{
    URB urb{};
    // Counting starts at this call, so the next allocation fails. The URB is on the stack, which
    // leaves the IRP as the thing that cannot be had; the blank URB never reaches the bus.
    standin::FailAllocationNumber(1);
    EXPECT_EQ(SubmitUrbSync(ext_.get(), &urb), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(bus_.BulkTransfers().empty());
}

TEST_F(CameraTransfers, CommandGoesOutOnTheCommandPipeStraightFromTheRecord)
{
    ext_->CommandBlock.HeaderWord = 44;
    ext_->CommandBlock.Exposal = 0x01020304;
    SendCameraCommand(ext_.get());

    const auto transfers = bus_.BulkTransfers();
    ASSERT_EQ(transfers.size(), 1u);
    const _URB_BULK_OR_INTERRUPT_TRANSFER& t = transfers[0];
    EXPECT_EQ(t.Hdr.Length, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    EXPECT_EQ(t.Hdr.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    EXPECT_EQ(t.PipeHandle, ext_->CommandPipe);
    EXPECT_EQ(t.TransferFlags, USBD_SHORT_TRANSFER_OK);  // OUT
    EXPECT_EQ(t.TransferBufferLength, 48u);
    // The pipe reads the record's own block and not a copy, so the block must stay unchanged until
    // the transfer is done. That is why senders hold the command lock around it.
    EXPECT_EQ(t.TransferBuffer, &ext_->CommandBlock);
    EXPECT_EQ(t.TransferBufferMDL, nullptr);
    EXPECT_EQ(t.UrbLink, nullptr);
    const std::array<uint8_t, 48> sent = BytesOf(ext_->CommandBlock);
    EXPECT_EQ(bus_.OutData()[0], std::vector<uint8_t>(sent.begin(), sent.end()));
}

TEST_F(CameraTransfers, StatusIsReadFromTheStatusPipeIntoTheRecord)
{
    ReadCameraStatus(ext_.get());
    const auto transfers = bus_.BulkTransfers();
    ASSERT_EQ(transfers.size(), 1u);
    const _URB_BULK_OR_INTERRUPT_TRANSFER& t = transfers[0];
    EXPECT_EQ(t.PipeHandle, ext_->StatusPipe);
    // The direction bit makes this a read, and the short-transfer flag lets the camera answer with
    // fewer than 64 bytes without that counting as an error.
    EXPECT_EQ(t.TransferFlags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(t.TransferBufferLength, 64u);
    EXPECT_EQ(t.TransferBuffer, &ext_->StatusBlock);
}

TEST_F(CameraTransfers, NoStatusPipeMeansNoStatusRead)
{
    // A null handle is how the record says that the camera has no status endpoint; the read must
    // then return before it builds a transfer for the bus.
    ext_->StatusPipe = nullptr;
    ReadCameraStatus(ext_.get());
    EXPECT_TRUE(bus_.BulkTransfers().empty());
}

// A transfer whose URB cannot be allocated is simply lost.
TEST_F(CameraTransfers, TransfersWithoutMemoryAreDropped)
{
    standin::FailAllocationNumber(1);
    SendCameraCommand(ext_.get());
    // Armed again because the first failure was used up by the send; the read needs one of its
    // own.
    standin::FailAllocationNumber(1);
    ReadCameraStatus(ext_.get());
    EXPECT_TRUE(bus_.BulkTransfers().empty());
}

// ------------------------------------------------ against the camera model
class CameraExchange : public DriverTest {
protected:
    void Bring(int endpoints)
    {
        sim::CameraOptions options;
        options.endpoints = endpoints;
        // The simulated camera must exist before Camera::Create, which talks to its bus during
        // initialisation. An ASSERT in this helper leaves the helper alone, not the calling test.
        rig_ = std::make_unique<sim::CameraOnBus>(options);
        NTSTATUS status;
        camera_ = Camera::Create(rig_->bus.PhysicalDeviceObject(), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ext_ = camera_->Ext();
        // Keep the camera from streaming while blocks go out.
        ext_->CommandBlock.RunState = kRunStateStopped;
    }
    void TearDown() override
    {
        // The camera is released while its bus is still there, and the base fixture finishes last.
        camera_.reset();
        rig_.reset();
        DriverTest::TearDown();
    }

    // The camera answers opcode 5 with the CameraParam3 it last applied.
    ULONG ReadWordOnce(ULONG param3)
    {
        // The lock spans both commands, the status read and the copy of the answer, since they
        // share one CommandBlock and one StatusBlock.
        LockCommandBlock(ext_);
        ext_->CommandBlock.CameraParam3 = param3;
        // Sent with the settings opcode still in the block, so the camera applies param3 before it
        // is asked to report it.
        SendCameraCommand(ext_);
        ext_->CommandBlock.Opcode = kOpcodeReadWord;
        SendCameraCommand(ext_);
        ReadCameraStatus(ext_);
        // Restored before the unlock, otherwise the next sender's settings would go out as a read
        // request.
        ext_->CommandBlock.Opcode = kOpcodeSettings;
        ULONG answer;
        // The word sits in bytes 4 to 7 of the status block. It is copied out under the lock
        // because another thread's read would overwrite it.
        std::memcpy(&answer, &ext_->StatusBlock.Bytes[4], sizeof(answer));
        UnlockCommandBlock(ext_);
        return answer;
    }

    std::unique_ptr<sim::CameraOnBus> rig_;
    std::unique_ptr<Camera> camera_;
    // Not owned: it points at the record of camera_ and is invalid once TearDown has reset that.
    CameraExtension* ext_ = nullptr;
};

TEST_F(CameraExchange, CommandLockIsFreeAfterInitialisationAndTakenByOneHolder)
{
    Bring(3);
    // A synchronization event resets itself when a wait succeeds, so one waiter gets through per
    // unlock. State 1 means free and 0 means held.
    EXPECT_EQ(ext_->CommandLock.Header.EventType, SynchronizationEvent);
    EXPECT_EQ(KeReadStateEvent(&ext_->CommandLock), 1);
    LockCommandBlock(ext_);
    EXPECT_EQ(KeReadStateEvent(&ext_->CommandLock), 0);
    UnlockCommandBlock(ext_);
    EXPECT_EQ(KeReadStateEvent(&ext_->CommandLock), 1);
}

TEST_F(CameraExchange, OneShotReadReturnsTheCameraAnswer)
{
    Bring(3);
    EXPECT_EQ(ReadWordOnce(0xA1B2C3D4), 0xA1B2C3D4u);
    const sim::CameraCounters counters = rig_->camera.Counters();
    EXPECT_EQ(counters.lastCommand[2], kOpcodeReadWord);
    // Two commands went out but just the second one was followed by a status read.
    EXPECT_EQ(counters.statusReads, 1u);
    EXPECT_EQ(ext_->CommandBlock.Opcode, kOpcodeSettings);
}

// With two endpoints nothing is read: the answer is what the block held.
TEST_F(CameraExchange, TwoEndpointCameraLeavesTheStatusBlockAsItWas)
{
    Bring(2);
    // A fill that differs from the 7 sent below: an answer of 0x5A5A5A5A can come only from the
    // old contents.
    std::memset(ext_->StatusBlock.Bytes, 0x5A, sizeof(ext_->StatusBlock.Bytes));
    EXPECT_EQ(ReadWordOnce(7), 0x5A5A5A5Au);
    EXPECT_EQ(rig_->camera.Counters().statusReads, 0u);
    EXPECT_EQ(rig_->camera.Counters().lastCommand[2], kOpcodeReadWord);
}

// Each exchange is one locked unit: concurrent senders never see another's
// answer or send a block with another's opcode.
TEST_F(CameraExchange, ConcurrentExchangesStayWhole)
{
    Bring(3);
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Thread number in the high half, round in the low half: thread 3 in round 39 uses
                // 0x00030027. No two exchanges share a value, so another thread's answer shows up
                // as a mismatch.
                const ULONG value = ULONG(t) << 16 | ULONG(i);
                if (ReadWordOnce(value) != value) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    // 4 threads x 40 rounds = 160 reads, one per exchange, so none was skipped or doubled.
    EXPECT_EQ(rig_->camera.Counters().statusReads, uint64_t(kThreads * kRounds));
    EXPECT_EQ(KeReadStateEvent(&ext_->CommandLock), 1);
}

}  // namespace
}  // namespace drivertest
