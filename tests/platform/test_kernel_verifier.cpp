// The verifier itself: each broken rule must be reported once, with a
// message that names what happened and where.
#include <thread>

#include "platform/handle_table.h"
#include "platform/kernel.h"
#include "platform/standin.h"
#include "tests/support/verified_test.h"

namespace {

// A one-level device stack whose dispatch routine completes the IRP twice.
NTSTATUS NTAPI CompleteTwiceDispatch(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT_BOOST);
    // What this second call meets depends on the sender: an IRP taken back by TakeBack is still
    // allocated, while a built one was freed by the first completion. The two cases expect
    // different messages for that reason.
    IoCompleteRequest(irp, IO_NO_INCREMENT_BOOST);
    return STATUS_SUCCESS;
}

// Stops the completion, which returns ownership of the IRP to the sender, who must then free it.
NTSTATUS NTAPI TakeBack(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}
// Lets the completion go on upwards. For an IRP from IoAllocateIrp with no driver above, that
// means it reaches the top with nobody having taken it back.
NTSTATUS NTAPI LetGo(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_SUCCESS;
}

// Holds just enough of a driver and a device for IofCallDriver to find the dispatch routine. The
// device points at the driver in the same object, so a copy would still refer to the original;
// construct it where it is used.
struct TinyDriver {
    DRIVER_OBJECT driver{};
    DEVICE_OBJECT device{};
    explicit TinyDriver(PDRIVER_DISPATCH dispatch)
    {
        driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch;
        device.DriverObject = &driver;
        device.StackSize = 1;
    }
};

void SendIrp(TinyDriver& stack, PIO_COMPLETION_ROUTINE completion)
{
    // Two stack locations, one more than the device's StackSize of 1.
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // The three TRUE flags make the routine run on success, error and cancel alike.
    IoSetCompletionRoutine(irp, completion, nullptr, TRUE, TRUE, TRUE);
    IofCallDriver(&stack.device, irp);
    // Freeing here is proper only when the completion routine took the IRP back, as TakeBack does.
    IoFreeIrp(irp);
}

void CompleteIrpTwice()
{
    TinyDriver stack(CompleteTwiceDispatch);
    SendIrp(stack, TakeBack);
}

NTSTATUS NTAPI CompleteOnceDispatch(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT_BOOST);
    return STATUS_SUCCESS;
}

void CompleteIrpWithoutTakingItBack()
{
    TinyDriver stack(CompleteOnceDispatch);
    SendIrp(stack, LetGo);
}

void CompleteBuiltIrpTwice()
{
    TinyDriver stack(CompleteTwiceDispatch);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    // The TRUE argument asks for an internal device control request, the one entry TinyDriver
    // fills. Such an IRP is freed by its completion, so there is no IoFreeIrp here, and the
    // dispatch routine's second completion hits freed memory.
    PIRP irp = IoBuildDeviceIoControlRequest(1, &stack.device, nullptr, 0, nullptr, 0, TRUE, &event, &status);
    IofCallDriver(&stack.device, irp);
}

// Returns without completing the IRP, so it stays pending until the caller completes it by hand.
NTSTATUS NTAPI LeaveWithLowerDriver(PDEVICE_OBJECT, PIRP)
{
    return STATUS_PENDING;
}

void FreeIrpStillPending()
{
    TinyDriver stack(LeaveWithLowerDriver);
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
    IofCallDriver(&stack.device, irp);
    IoFreeIrp(irp);  // reported, and left allocated
    // The refused free left the IRP usable. Completing it now runs TakeBack, after which the
    // second free is legitimate and the case yields a single report.
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT_BOOST);
    IoFreeIrp(irp);
}

void WaitAtDispatchLevel()
{
    KEVENT event;
    // Starts signalled, so the wait is satisfied at once. The mistake is the null timeout at
    // DISPATCH_LEVEL, not an actual block.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    KeLowerIrql(old);
}

void PollAtDispatchLevel()
{  // a zero timeout is allowed at DISPATCH_LEVEL
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    // The allowed call must stay silent, yet the table expects one report for each case, so this
    // one supplies its own. If the verifier objected to the poll as well, there would be two.
    if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT)
        standin::ReportViolation("expected: poll timed out");
    KeLowerIrql(old);
}

void WaitHoldingSpinLock()
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KSEMAPHORE sem;
    // A count of 1 lets the wait succeed at once; only the held lock makes the call wrong.
    KeInitializeSemaphore(&sem, 1, 1);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, nullptr);
    KeReleaseSpinLock(&lock, old);
}

void DelayAtDispatchLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    KeLowerIrql(old);
}

void LeakOneBlock()
{
    PVOID p = ExAllocatePool(NonPagedPool, 40);
    // Reports while the block is still allocated; freeing it afterwards keeps it from being found
    // a second time.
    standin::ReportLeaks();
    ExFreePool(p);
}

void LeakOneTaggedBlock()
{
    // The tag's bytes in little-endian order are 42 43 61 6D, which the report prints as 'BCam'.
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 24, 0x6D614342);
    standin::ReportLeaks();
    ExFreePool(p);
}

void ReleaseSpinLockAtWrongLevel()
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old, dispatch;
    KeAcquireSpinLock(&lock, &old);
    // DISPATCH_LEVEL is 2, so this gives the "at IRQL 3" that the table looks for.
    KeRaiseIrql(DISPATCH_LEVEL + 1, &dispatch);
    KeReleaseSpinLock(&lock, old);
}

void LowerIrqlHoldingSpinLock()
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The violation: the lock is still held while the level drops below DISPATCH_LEVEL.
    KeLowerIrql(PASSIVE_LEVEL);
    // Raised again so that the release below happens at the right level and adds no second report.
    // This overwrites old, but with PASSIVE_LEVEL, the level just set.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
}

void ReleaseSpinLockNotHeld()
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
}

void ReleaseSpinLockOfAnotherThread()
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT held, done;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The owner keeps the lock until done is set. It polls the event instead of waiting on it,
    // because a wait while holding a spin lock is a violation of its own.
    std::thread owner([&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeSetEvent(&held, 0, FALSE);
        while (KeReadStateEvent(&done) == 0) std::this_thread::yield();
        KeReleaseSpinLock(&lock, old);
    });
    // Makes sure the lock is taken before the foreign release. It has to come before the raise,
    // since a wait without a timeout is not allowed at DISPATCH_LEVEL.
    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
    KIRQL old;
    // At the proper level for a release, the ownership is the only thing wrong with the next call.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLock(&lock, old);
    KeSetEvent(&done, 0, FALSE);
    owner.join();
}

void AcquireSpinLockTwice()
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old, again;
    KeAcquireSpinLock(&lock, &old);
    // A real spin lock would spin here for ever. The test depends on this call reporting and then
    // returning, and one release follows for the two acquisitions.
    KeAcquireSpinLock(&lock, &again);
    KeReleaseSpinLock(&lock, old);
}

void AcquireInOpposingOrders()
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL oldA, oldB;
    KeAcquireSpinLock(&a, &oldA);
    KeAcquireSpinLock(&b, &oldB);
    KeReleaseSpinLock(&b, oldB);
    KeReleaseSpinLock(&a, oldA);
    // One thread takes the locks in both orders, so nothing can deadlock. The verifier has to find
    // the cycle from the recorded orders, a before b and now b before a.
    KeAcquireSpinLock(&b, &oldB);
    KeAcquireSpinLock(&a, &oldA);
    KeReleaseSpinLock(&a, oldA);
    KeReleaseSpinLock(&b, oldB);
}

void AcquireThreeInACycle()
{
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    auto pair = [](KSPIN_LOCK& first, KSPIN_LOCK& second) {
        KIRQL o1, o2;
        KeAcquireSpinLock(&first, &o1);
        KeAcquireSpinLock(&second, &o2);
        KeReleaseSpinLock(&second, o2);
        KeReleaseSpinLock(&first, o1);
    };
    pair(a, b);
    pair(b, c);
    // No two of these pairs contradict each other. Only the third closes the ring a, b, c, a, so a
    // check limited to pairs would miss it.
    pair(c, a);
}

void FreePoolTwice()
{
    PVOID p = ExAllocatePool(NonPagedPool, 16);
    ExFreePool(p);
    ExFreePool(p);
}

void FreeUnknownMemory()
{
    static char notPool[16];
    // A static array never came from the pool, so there is no block to match, live or freed.
    ExFreePool(notPool);
}

void ExceedSemaphoreLimit()
{
    KSEMAPHORE sem;
    // The count already stands at the limit of 10, so releasing a single unit is too much.
    KeInitializeSemaphore(&sem, 10, 10);
    KeReleaseSemaphore(&sem, 0, 1, FALSE);
}

void WaitOnUninitialisedEvent()
{
    auto* event = static_cast<PKEVENT>(ExAllocatePool(NonPagedPool, sizeof(KEVENT)));
    // The memory never went through KeInitializeEvent. With a null timeout the call must report
    // and return, or the test would hang.
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    ExFreePool(event);
}

VOID NTAPI NeverRuns(KDPC*, PVOID, PVOID, PVOID)
{
    // Turns an unwanted run into a violation. In the freed-memory case this would be a second
    // report and would fail the test.
    standin::ReportViolation("a disarmed timer fired");
}

void FreeMemoryWithArmedTimer()
{
    // The timer lies inside the pool block, so freeing the block frees an armed timer.
    struct Record {
        KTIMER timer;
        KDPC dpc;
    };
    auto* record = static_cast<Record*>(ExAllocatePool(NonPagedPool, sizeof(Record)));
    KeInitializeTimer(&record->timer);
    KeInitializeDpc(&record->dpc, NeverRuns, record);
    LARGE_INTEGER due;
    due.QuadPart = -1000;
    KeSetTimer(&record->timer, due, &record->dpc);
    ExFreePool(record);
    // Goes well past the due time of 1000, so a timer left armed would show itself by running
    // NeverRuns.
    standin::AdvanceClock(10000);  // the timer was disarmed with the report
}

// For cases where only the queuing matters and not what the item does.
VOID NTAPI Nothing(PDEVICE_OBJECT, PVOID) {}

void QueueWorkItemTwice()
{
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(item, Nothing, DelayedWorkQueue, nullptr);
    IoQueueWorkItem(item, Nothing, DelayedWorkQueue, nullptr);
    // Runs the item that the first call queued. Freeing it while still queued would be reported as
    // well and spoil the single report.
    standin::RunWorkItems();
    IoFreeWorkItem(item);
}

void CloseHandleTwice()
{
    HANDLE h = standin::InsertHandle(nullptr, nullptr);
    ZwClose(h);
    ZwClose(h);
}

void RestoreFloatingPointNeverSaved()
{
    // Zeroed and never passed to a save, so the restore has nothing to match.
    KFLOATING_SAVE save{};
    KeRestoreFloatingPointState(&save);
}

void RestoreFloatingPointOutOfOrder()
{
    KFLOATING_SAVE outer, inner;
    KeSaveFloatingPointState(&outer);
    KeSaveFloatingPointState(&inner);
    // Saved states nest like a stack: inner was saved last and must be restored first. The restore
    // of inner that follows must not bring a second report.
    KeRestoreFloatingPointState(&outer);
    KeRestoreFloatingPointState(&inner);
}

void RestoreFloatingPointOnAnotherThread()
{
    KFLOATING_SAVE save;
    KeSaveFloatingPointState(&save);
    // Joined at once, so the two restores never overlap; only the thread is wrong.
    std::thread([&] { KeRestoreFloatingPointState(&save); }).join();
    // The proper restore on the saving thread, so that the state is not left saved after the case.
    KeRestoreFloatingPointState(&save);
}

void SaveFloatingPointAboveDispatch()
{
    KIRQL old;
    // Level 3, one above DISPATCH_LEVEL, which the report has to name.
    KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
    KFLOATING_SAVE save;
    KeSaveFloatingPointState(&save);
    KeLowerIrql(old);
}

void WaitInsideFloatingPointState()
{
    KFLOATING_SAVE save;
    KeSaveFloatingPointState(&save);
    LARGE_INTEGER interval;
    // A relative 1 microsecond. The thread has not raised its IRQL, so the saved state is the only
    // reason for a report.
    interval.QuadPart = -10;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    KeRestoreFloatingPointState(&save);
}

VOID NTAPI SaveFloatingPointAndReturn(PDEVICE_OBJECT, PVOID)
{
    // Static because the state remains saved after the routine returns, when a local buffer would
    // be gone.
    static KFLOATING_SAVE save;
    KeSaveFloatingPointState(&save);
}

void WorkItemReturnsWithFloatingPointSaved()
{
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(item, SaveFloatingPointAndReturn, DelayedWorkQueue, nullptr);
    // The check comes when the routine returns to the work item runner, so the item must really
    // run here.
    standin::RunWorkItems();
    IoFreeWorkItem(item);
}

// One broken rule: the function that breaks it and the pieces of text its report must contain. The
// name becomes part of the test name, so it may hold only letters, digits and underscores and must
// be unique.
struct ViolationCase {
    const char* name;
    void (*provoke)();
    std::vector<const char*> mentions;
};

// Each function must break its rule once and tidy up without a further report. Many entries quote
// the name of the provoking function as the site of the mistake, and sizes and limits such as "40
// bytes" or "limit 10" come from its arguments, so change both together.
const ViolationCase kCases[] = {
    {"IrpCompletedTwice", CompleteIrpTwice, {"IoCompleteRequest", "completed twice", "CompleteTwiceDispatch"}},
    {"BuiltIrpCompletedTwice", CompleteBuiltIrpTwice, {"IoCompleteRequest", "was freed", "CompleteBuiltIrpTwice"}},
    {"IrpNotTakenBack", CompleteIrpWithoutTakingItBack, {"reached the top", "STATUS_MORE_PROCESSING_REQUIRED"}},
    {"IrpFreedWhilePending", FreeIrpStillPending, {"IoFreeIrp", "still pending below", "FreeIrpStillPending"}},
    {"WaitAtDispatch", WaitAtDispatchLevel, {"KeWaitForSingleObject", "DISPATCH_LEVEL", "WaitAtDispatchLevel"}},
    {"PollAtDispatchIsAllowed", PollAtDispatchLevel, {"expected: poll timed out"}},
    {"WaitHoldingSpinLock",
     WaitHoldingSpinLock,
     {"KeWaitForSingleObject", "while holding spin lock", "WaitHoldingSpinLock"}},
    {"DelayAtDispatch", DelayAtDispatchLevel, {"KeDelayExecutionThread", "DISPATCH_LEVEL"}},
    {"Leak", LeakOneBlock, {"leak", "40 bytes", "test_kernel_verifier.cpp:", "LeakOneBlock"}},
    {"TaggedLeak", LeakOneTaggedBlock, {"leak", "24 bytes of pool tagged 'BCam'", "LeakOneTaggedBlock"}},
    {"ReleaseAtWrongLevel",
     ReleaseSpinLockAtWrongLevel,
     {"KeReleaseSpinLock", "at IRQL 3", "ReleaseSpinLockAtWrongLevel"}},
    {"LowerIrqlHoldingLock", LowerIrqlHoldingSpinLock, {"KeLowerIrql", "while holding spin lock"}},
    {"ReleaseNotHeld", ReleaseSpinLockNotHeld, {"KeReleaseSpinLock", "not held"}},
    {"ReleaseByAnotherThread", ReleaseSpinLockOfAnotherThread, {"KeReleaseSpinLock", "another thread"}},
    {"AcquireHeldLock", AcquireSpinLockTwice, {"KeAcquireSpinLock", "already held"}},
    {"LockOrderCycle", AcquireInOpposingOrders, {"lock-order cycle", "AcquireInOpposingOrders"}},
    {"LockOrderCycleOfThree", AcquireThreeInACycle, {"lock-order cycle", "AcquireThreeInACycle"}},
    {"PoolFreedTwice", FreePoolTwice, {"ExFreePool", "already freed", "FreePoolTwice"}},
    {"UnknownMemoryFreed", FreeUnknownMemory, {"ExFreePool", "not a live pool block"}},
    {"SemaphoreLimit", ExceedSemaphoreLimit, {"KeReleaseSemaphore", "limit 10"}},
    {"UninitialisedEvent", WaitOnUninitialisedEvent, {"KeWaitForSingleObject", "not an initialised"}},
    {"ArmedTimerInFreedMemory", FreeMemoryWithArmedTimer, {"still armed", "freed at", "FreeMemoryWithArmedTimer"}},
    {"WorkItemQueuedTwice", QueueWorkItemTwice, {"IoQueueWorkItem", "already queued"}},
    {"HandleClosedTwice", CloseHandleTwice, {"ZwClose", "not open"}},
    {"FloatingPointRestoredUnsaved",
     RestoreFloatingPointNeverSaved,
     {"KeRestoreFloatingPointState", "not saved", "RestoreFloatingPointNeverSaved"}},
    {"FloatingPointRestoredOutOfOrder",
     RestoreFloatingPointOutOfOrder,
     {"KeRestoreFloatingPointState", "out of order", "restored first", "RestoreFloatingPointOutOfOrder"}},
    {"FloatingPointRestoredElsewhere",
     RestoreFloatingPointOnAnotherThread,
     {"KeRestoreFloatingPointState", "another thread"}},
    {"FloatingPointSavedAboveDispatch",
     SaveFloatingPointAboveDispatch,
     {"KeSaveFloatingPointState", "at IRQL 3", "SaveFloatingPointAboveDispatch"}},
    {"WaitInsideFloatingPointState",
     WaitInsideFloatingPointState,
     {"KeDelayExecutionThread", "inside the floating point state saved at", "WaitInsideFloatingPointState"}},
    {"FloatingPointLeftSaved",
     WorkItemReturnsWithFloatingPointSaved,
     {"work item returned with the floating point state saved at", "SaveFloatingPointAndReturn", "not restored"}},
};

class ViolationTest : public VerifiedTest, public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(ViolationTest, IsReportedOnceWithWhatAndWhere)
{
    GetParam().provoke();
    EXPECT_TRUE(OneViolationMentioning(GetParam().mentions));
}

// The suffix function replaces the default number with the case's name, giving for example
// Rules/ViolationTest.IsReportedOnceWithWhatAndWhere/Leak.
INSTANTIATE_TEST_SUITE_P(Rules, ViolationTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class VerifierTest : public VerifiedTest {};

TEST_F(VerifierTest, HookSeesEachViolationAsReported)
{
    std::vector<std::string> seen;
    standin::SetViolationHook([&](const std::string& m) { seen.push_back(m); });
    standin::ReportViolation("first");
    standin::ReportViolation("second");
    // The hook refers to the local seen, so it is removed before that goes out of scope.
    standin::SetViolationHook(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
    // Calling the hook does not use up the reports: they can still be taken afterwards, in the
    // same order.
    EXPECT_EQ(TakeViolations(), seen);
}

// A reset in the middle of a test (a second pass, a new phase) keeps what
// the first one found, so the test still fails on it.
TEST_F(VerifierTest, AResetKeepsTheFindingsNotYetTaken)
{
    standin::ReportViolation("a finding of the first pass");
    standin::Reset(standin::ClockMode::Manual);
    // A second reset must not add the prefix again; the expected text carries it once.
    standin::Reset(standin::ClockMode::Real);
    EXPECT_EQ(TakeViolations(),
              (std::vector<std::string>{"not taken before standin::Reset: a finding of the first pass"}));
    // Once taken, a finding does not come back with a later reset.
    standin::Reset(standin::ClockMode::Manual);
    EXPECT_TRUE(TakeViolations().empty());
}

TEST_F(VerifierTest, CheckNothingLiveInNamesEachLiveObjectInTheRange)
{
    // The record is tied to live work in three ways: it contains an armed timer, a queued work
    // item has one of its fields as context, and an IRP's completion routine has the record itself
    // as context.
    struct Record {
        KTIMER timer;
        KDPC dpc;
        int other;
    } record;
    KeInitializeTimer(&record.timer);
    KeInitializeDpc(&record.dpc, NeverRuns, &record.other);
    LARGE_INTEGER due;
    due.QuadPart = -5;
    KeSetTimer(&record.timer, due, &record.dpc);
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    // The context points at a field in the middle, so the check must compare with the whole range
    // and not just its start.
    IoQueueWorkItem(item, Nothing, DelayedWorkQueue, &record.other);
    // The IRP is never sent; its completion context alone makes it count.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetCompletionRoutine(irp, TakeBack, &record, TRUE, TRUE, TRUE);

    int outside = 0;
    // A variable outside the record shows that the check goes by address range and does not simply
    // count all live work.
    EXPECT_EQ(standin::CheckNothingLiveIn(&outside, sizeof outside, "elsewhere"), 0u);
    EXPECT_EQ(standin::CheckNothingLiveIn(&record, sizeof record, "the record"), 3u);
    std::vector<std::string> found = TakeViolations();
    // Stops the test here if the count is off, because the indexed accesses below need three
    // entries. They also fix the order: timer, work item, IRP.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_NE(found[0].find("the record: timer"), std::string::npos) << found[0];
    EXPECT_NE(found[1].find("the record: work item"), std::string::npos) << found[1];
    EXPECT_NE(found[2].find("the record: IRP"), std::string::npos) << found[2];
    EXPECT_EQ(standin::ArmedTimers(), 0u);  // disarmed with the report

    // The item is run before it is freed, since freeing a queued item is itself reported.
    standin::RunWorkItems();
    IoFreeWorkItem(item);
    IoFreeIrp(irp);
}

TEST_F(VerifierTest, LeftoversAreReportedAsLiveWork)
{
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(item, Nothing, DelayedWorkQueue, nullptr);
    HANDLE h = standin::InsertHandle(nullptr, nullptr);
    // Counts the queued item and the open handle. The checks below expect them in that order.
    EXPECT_EQ(standin::ReportLiveWork(), 2u);
    std::vector<std::string> found = TakeViolations();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NE(found[0].find("still queued"), std::string::npos) << found[0];
    EXPECT_NE(found[1].find("handle"), std::string::npos) << found[1];
    standin::RunWorkItems();
    IoFreeWorkItem(item);
    ZwClose(h);
}

}  // namespace
