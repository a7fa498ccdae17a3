// EndRun, for hosts that keep a loaded driver from one run to the next: what
// it reports of the run still live, and what it starts afresh while the
// run's pool blocks stay.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/kernel.h"
#include "platform/standin.h"
#include "tests/support/verified_test.h"

namespace {

class EndRunTest : public VerifiedTest {};

TEST_F(EndRunTest, TheNextRunStartsAtTimeZeroWithItsOwnCountsAndLockOrder)
{
    PVOID kept = ExAllocatePoolWithTag(NonPagedPool, 64, 0x6D614342);
    ExFreePool(ExAllocatePool(NonPagedPool, 8));
    standin::AdvanceClock(12345);
    standin::FailAllocationNumber(2);
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL oldA, oldB;
    KeAcquireSpinLock(&a, &oldA);
    KeAcquireSpinLock(&b, &oldB);
    KeReleaseSpinLock(&b, oldB);
    KeReleaseSpinLock(&a, oldA);

    standin::EndRun();

    EXPECT_EQ(standin::Now(), 0);
    EXPECT_EQ(standin::AllocationsMade(), 0u);
    EXPECT_TRUE(standin::AllocationSites().empty());
    const std::vector<standin::LiveBlock> live = standin::LiveBlocks();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, kept);
    EXPECT_EQ(live[0].bytes, 64u);
    // The failure asked for in the last run is not carried into this one.
    PVOID first = ExAllocatePool(NonPagedPool, 8);
    PVOID second = ExAllocatePool(NonPagedPool, 8);
    EXPECT_NE(second, nullptr);
    ExFreePool(first);
    ExFreePool(second);
    // The opposite order of the last run is no cycle in this one.
    KeAcquireSpinLock(&b, &oldB);
    KeAcquireSpinLock(&a, &oldA);
    KeReleaseSpinLock(&a, oldA);
    KeReleaseSpinLock(&b, oldB);
    EXPECT_TRUE(standin::Violations().empty());
    ExFreePool(kept);
}

// Something of the run left live, reported by EndRun, then put away.
struct LeftLive {
    const char* name;
    const char* expected;
    std::function<std::function<void()>()> leave;  // returns how to put it away
};

NTSTATUS NTAPI KeepPending(PDEVICE_OBJECT, PIRP)
{
    return STATUS_PENDING;
}

NTSTATUS NTAPI TakeBack(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID NTAPI Nothing(PDEVICE_OBJECT, PVOID) {}

VOID NTAPI NoDpc(KDPC*, PVOID, PVOID, PVOID) {}

DRIVER_OBJECT pendingDriver{};
DEVICE_OBJECT pendingDevice = [] {
    DEVICE_OBJECT device{};
    device.DriverObject = &pendingDriver;
    device.StackSize = 1;
    return device;
}();

const LeftLive kLeftLive[] = {
    {"a work item still queued", "still queued",
     [] {
         PIO_WORKITEM item = IoAllocateWorkItem(&pendingDevice);
         IoQueueWorkItem(item, Nothing, DelayedWorkQueue, nullptr);
         return std::function<void()>([item] {
             standin::RunWorkItems();
             IoFreeWorkItem(item);
         });
     }},
    {"a timer still armed", "1 timer(s) still armed at the end of the run",
     [] {
         auto timer = std::make_shared<KTIMER>();
         auto dpc = std::make_shared<KDPC>();
         KeInitializeTimer(timer.get());
         KeInitializeDpc(dpc.get(), NoDpc, nullptr);
         LARGE_INTEGER due;
         due.QuadPart = -10000;
         KeSetTimer(timer.get(), due, dpc.get());
         return std::function<void()>([timer, dpc] { KeCancelTimer(timer.get()); });
     }},
    {"an IRP still pending below", "still pending below",
     [] {
         pendingDriver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = KeepPending;
         PIRP irp = IoAllocateIrp(2, FALSE);
         IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
         IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
         IofCallDriver(&pendingDevice, irp);
         return std::function<void()>([irp] {
             irp->IoStatus.Status = STATUS_SUCCESS;
             IoCompleteRequest(irp, IO_NO_INCREMENT_BOOST);
             IoFreeIrp(irp);
         });
     }},
};

TEST_F(EndRunTest, ReportsWhatTheRunLeftLive)
{
    for (const LeftLive& c : kLeftLive) {
        SCOPED_TRACE(c.name);
        const std::function<void()> putAway = c.leave();
        standin::EndRun();
        EXPECT_TRUE(OneViolationMentioning({c.expected}));
        putAway();
    }
}

}  // namespace
