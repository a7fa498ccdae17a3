// IRPs: the call down a device stack and the completion walk back up.
#include <thread>

#include "platform/kernel.h"
#include "platform/standin.h"
#include "tests/support/verified_test.h"

namespace {

// Sends IRPs down a two-device stack and checks how completion comes back up. FilterDispatch
// copies its stack location down and arms FilterCompletion; BusDispatch then completes the IRP
// inline or parks it in atBus for the test to complete. Both completion routines append to calls,
// so a test reads the path of the walk from that vector. The callbacks reach the fixture's Stack
// through g_stack and read its settings when they run, so a test sets those before sending.
struct Call {
    const char* who;
    PDEVICE_OBJECT device;
};

// owner (no stack location of its own) -> filter device -> bus device.
struct Stack {
    DRIVER_OBJECT filterDriver{}, busDriver{};
    DEVICE_OBJECT filter{}, bus{};
    std::vector<Call> calls;
    std::vector<PIRP> atBus;  // IRPs the bus holds, pending
    // When false, BusDispatch returns with the IRP still in atBus, and the test has to complete
    // it.
    bool busCompletesInline = true;
    NTSTATUS busStatus = STATUS_SUCCESS;
    NTSTATUS filterResult = STATUS_SUCCESS;
    // Stops completion at the owner, so the IRP is still valid afterwards for the test to inspect
    // and release with IoFreeIrp.
    NTSTATUS ownerResult = STATUS_MORE_PROCESSING_REQUIRED;
    // All three bits let the filter's routine run whatever the outcome; a test narrows them to
    // check the selection.
    UCHAR filterControl = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
    PDEVICE_OBJECT busSawDevice = nullptr;
    CCHAR busSawLocation = 0;
    Stack();
};

// Set by the Stack constructor. The devices also point at drivers inside the same Stack, so a
// copied Stack would still refer to the original.
Stack* g_stack = nullptr;

NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // Read from the stack location, not from the parameter: the filter copied its own location
    // down, so finding the bus here shows that IofCallDriver filled in the target device.
    g_stack->busSawDevice = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    g_stack->busSawLocation = irp->CurrentLocation;
    (void)device;
    if (!g_stack->busCompletesInline) {
        // The mark belongs with the STATUS_PENDING return below, and is made while the bus still
        // holds the IRP.
        IoMarkIrpPending(irp);
        g_stack->atBus.push_back(irp);
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = g_stack->busStatus;
    IoCompleteRequest(irp, IO_NO_INCREMENT_BOOST);
    // Taken from g_stack because the IRP may no longer exist: a request from
    // IoBuildDeviceIoControlRequest is freed during its completion.
    return g_stack->busStatus;
}

NTSTATUS FilterCompletion(PDEVICE_OBJECT device, PIRP, PVOID)
{
    g_stack->calls.push_back({"filter", device});
    return g_stack->filterResult;
}

NTSTATUS FilterDispatch(PDEVICE_OBJECT, PIRP irp)
{
    *IoGetNextIrpStackLocation(irp) = *IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // The structure copy also brought down the owner's routine, context and control bits. All
    // three are replaced, or OwnerCompletion would be armed in the bus's location as well as in
    // the filter's.
    next->CompletionRoutine = FilterCompletion;
    next->Context = nullptr;
    next->Control = g_stack->filterControl;
    // The bus's status goes back unchanged, so STATUS_PENDING reaches the sender too.
    return IofCallDriver(&g_stack->bus, irp);
}

NTSTATUS OwnerCompletion(PDEVICE_OBJECT device, PIRP, PVOID context)
{
    // The context is the tag given when the routine was armed. Only the pointer is stored, so tags
    // must outlive the calls vector; the tests pass string literals.
    g_stack->calls.push_back({static_cast<const char*>(context), device});
    return g_stack->ownerResult;
}

Stack::Stack()
{
    filterDriver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FilterDispatch;
    busDriver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusDispatch;
    // Requests built as plain device controls are sent straight to the bus, so it needs this entry
    // as well; the filter has none.
    busDriver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = BusDispatch;
    filter.DriverObject = &filterDriver;
    // One location for the filter and one for the bus below it.
    filter.StackSize = 2;
    bus.DriverObject = &busDriver;
    bus.StackSize = 1;
    g_stack = this;
}

class IrpTest : public VerifiedTest {
protected:
    Stack stack;
    // Returns an IRP armed for the filter but not yet sent; the caller sends it and frees it. The
    // owner has no location, so it writes the major function and its routine into the next one,
    // which is the filter's.
    PIRP OwnerIrp(const char* tag = "owner")
    {
        PIRP irp = IoAllocateIrp(stack.filter.StackSize, FALSE);
        // A new IRP stands one past its last location: with StackSize 2 this is 3.
        EXPECT_EQ(irp->CurrentLocation, stack.filter.StackSize + 1);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, OwnerCompletion, const_cast<char*>(tag), TRUE, TRUE, TRUE);
        return irp;
    }
};

TEST_F(IrpTest, CompletionWalksUpwardWithEachCallersDevice)
{
    PIRP irp = OwnerIrp();
    EXPECT_EQ(IofCallDriver(&stack.filter, irp), STATUS_SUCCESS);
    EXPECT_EQ(stack.busSawDevice, &stack.bus);
    // Each IofCallDriver steps down one location: 3 at the owner, 2 at the filter, 1 at the bus.
    EXPECT_EQ(stack.busSawLocation, 1);
    ASSERT_EQ(stack.calls.size(), 2u);
    EXPECT_STREQ(stack.calls[0].who, "filter");
    EXPECT_EQ(stack.calls[0].device, &stack.filter);
    EXPECT_STREQ(stack.calls[1].who, "owner");
    EXPECT_EQ(stack.calls[1].device, nullptr);             // the owner has no location of its own
    // The walk has climbed back to the starting position, 3 for a StackCount of 2.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, AnIrpThatCameBackGoesDownAgainOnlyAfterIoReuseIrp)
{
    PIRP irp = OwnerIrp();
    IofCallDriver(&stack.filter, irp);
    // The position is back at the top, so the next location is the filter's again and can be
    // armed; only the reuse step is left out.
    IoSetCompletionRoutine(irp, OwnerCompletion, const_cast<char*>("stale"), TRUE, TRUE, TRUE);
    IofCallDriver(&stack.filter, irp);
    EXPECT_TRUE(OneViolationMentioning({"IofCallDriver", "sent again without IoReuseIrp"}));
    EXPECT_STREQ(stack.calls.back().who, "stale") << "reported, and sent as it is";

    // Reused as the read slots reuse theirs: new again, re-armed and sent.
    irp->IoStatus.Information = 77;
    // The status comes from the argument, while the 77 planted in Information has to disappear.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine, nullptr) << "the stack locations are cleared";
    // Clearing the locations also wiped the major function, which selects the dispatch routine, so
    // it is set again along with the completion routine.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, OwnerCompletion, const_cast<char*>("again"), TRUE, TRUE, TRUE);
    IofCallDriver(&stack.filter, irp);
    EXPECT_STREQ(stack.calls.back().who, "again");
    IoFreeIrp(irp);
}

TEST_F(IrpTest, RoutinesRunOnlyForTheOutcomesTheyAskFor)
{
    // STATUS_CANCELLED is also an error status, so either the error or the cancel bit is enough.
    // STATUS_BUFFER_OVERFLOW is a warning, which NT_SUCCESS rejects, so it counts as an error
    // here.
    struct Case {
        NTSTATUS status;
        UCHAR control;
        bool called;
    } cases[] = {
        {STATUS_SUCCESS, SL_INVOKE_ON_SUCCESS, true},          {STATUS_SUCCESS, SL_INVOKE_ON_ERROR, false},
        {STATUS_SUCCESS, SL_INVOKE_ON_CANCEL, false},          {STATUS_IO_DEVICE_ERROR, SL_INVOKE_ON_SUCCESS, false},
        {STATUS_IO_DEVICE_ERROR, SL_INVOKE_ON_ERROR, true},    {STATUS_IO_DEVICE_ERROR, SL_INVOKE_ON_CANCEL, false},
        {STATUS_CANCELLED, SL_INVOKE_ON_SUCCESS, false},       {STATUS_CANCELLED, SL_INVOKE_ON_ERROR, true},
        {STATUS_CANCELLED, SL_INVOKE_ON_CANCEL, true},         {STATUS_BUFFER_OVERFLOW, SL_INVOKE_ON_ERROR, true},
        {STATUS_BUFFER_OVERFLOW, SL_INVOKE_ON_SUCCESS, false},
    };
    for (const Case& c : cases) {
        stack.calls.clear();
        stack.busStatus = c.status;
        stack.filterControl = c.control;
        PIRP irp = OwnerIrp();
        IofCallDriver(&stack.filter, irp);
        ASSERT_FALSE(stack.calls.empty());
        // The owner's routine is armed for every outcome, so one call means the owner alone and
        // two mean that the filter ran first.
        bool filterCalled = stack.calls.size() == 2;
        EXPECT_EQ(filterCalled, c.called) << "status " << std::hex << c.status << " control " << int(c.control);
        IoFreeIrp(irp);
    }
}

TEST_F(IrpTest, MoreProcessingRequiredStopsTheWalkAndTheIrpStaysWithItsHolder)
{
    stack.filterResult = STATUS_MORE_PROCESSING_REQUIRED;
    PIRP irp = OwnerIrp();
    IofCallDriver(&stack.filter, irp);
    ASSERT_EQ(stack.calls.size(), 1u);
    EXPECT_STREQ(stack.calls[0].who, "filter");
    // The one live allocation is the IRP itself, still held by the filter.
    EXPECT_EQ(standin::LiveAllocations().size(), 1u);
    // The filter holds it and may finish the completion later.
    stack.filterResult = STATUS_SUCCESS;
    // Completing again resumes above the filter: its routine is not called a second time, and the
    // owner's makes the second entry.
    IoCompleteRequest(irp, IO_NO_INCREMENT_BOOST);
    ASSERT_EQ(stack.calls.size(), 2u);
    EXPECT_STREQ(stack.calls[1].who, "owner");
    IoFreeIrp(irp);
}

TEST_F(IrpTest, PendingIrpCompletedFromAnotherThreadAtDispatchLevel)
{
    stack.busCompletesInline = false;
    PIRP irp = OwnerIrp();
    EXPECT_EQ(IofCallDriver(&stack.filter, irp), STATUS_PENDING);
    EXPECT_TRUE(stack.calls.empty());
    std::thread completer([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        PIRP held = stack.atBus.back();
        held->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(held, IO_NO_INCREMENT_BOOST);
        KeLowerIrql(old);
    });
    // calls has no lock, so the join must come before the test reads what the completing thread
    // appended.
    completer.join();
    EXPECT_EQ(stack.calls.size(), 2u);
    EXPECT_TRUE(irp->PendingReturned);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, BuiltRequestCopiesStatusSignalsItsEventAndIsFreed)
{
    for (bool inlineCompletion : {true, false}) {
        stack.busCompletesInline = inlineCompletion;
        stack.atBus.clear();
        stack.busStatus = STATUS_IO_DEVICE_ERROR;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // Preset to values that the completion must overwrite, so an untouched status block would
        // show.
        IO_STATUS_BLOCK status{STATUS_PENDING, 99};
        // Different sizes, so swapped input and output lengths would fail the checks below.
        char in[3], out[5];
        PIRP irp =
            IoBuildDeviceIoControlRequest(0x220003, &stack.bus, in, sizeof in, out, sizeof out, FALSE, &event, &status);
        ASSERT_NE(irp, nullptr);
        // One location more than the bus needs: 1 + 1 = 2.
        EXPECT_EQ(irp->StackCount, stack.bus.StackSize + 1);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        EXPECT_EQ(next->MajorFunction, IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, 0x220003u);
        EXPECT_EQ(next->Parameters.DeviceIoControl.InputBufferLength, 3u);
        EXPECT_EQ(next->Parameters.DeviceIoControl.OutputBufferLength, 5u);
        // Both buffers travel as the caller's own pointers, not as copies.
        EXPECT_EQ(next->Parameters.DeviceIoControl.Type3InputBuffer, in);
        EXPECT_EQ(irp->UserBuffer, out);
        // Completion frees the IRP, possibly before this call returns, so the checks after it use
        // the event, the status block and the allocation list, not irp.
        NTSTATUS called = IofCallDriver(&stack.bus, irp);
        if (!inlineCompletion) {
            EXPECT_EQ(called, STATUS_PENDING);
            std::thread completer([&] {
                PIRP held = stack.atBus.back();
                held->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
                held->IoStatus.Information = 7;
                IoCompleteRequest(held, IO_NO_INCREMENT_BOOST);
            });
            EXPECT_EQ(KeWaitForSingleObject(&event, Suspended, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
            // Joined before the allocation check, since the event alone does not show that the
            // completer has returned from IoCompleteRequest.
            completer.join();
            EXPECT_EQ(status.Information, 7u);
        }
        // Still signalled after the wait above, because a wait does not reset a notification
        // event.
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(status.Status, STATUS_IO_DEVICE_ERROR);
        EXPECT_TRUE(standin::LiveAllocations().empty()) << "freed at completion";
    }
}

TEST_F(IrpTest, InternalRequestIsAnInternalDeviceControl)
{
    IO_STATUS_BLOCK status;
    // TRUE selects the internal major function. The event is optional: without one the status
    // block is still filled in.
    PIRP irp = IoBuildDeviceIoControlRequest(0x220013, &stack.bus, nullptr, 0, nullptr, 0, TRUE, nullptr, &status);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    // Parameters is a union, so the check below shows that writing Argument1 leaves the control
    // code intact.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &status;
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode, 0x220013u);
    EXPECT_EQ(IofCallDriver(&stack.bus, irp), STATUS_SUCCESS);
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_TRUE(standin::LiveAllocations().empty());
}

TEST(UnicodeString, InitCountsBytesWithoutTheTerminator)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, L"\\SystemRoot\\KSTX_640.dat");
    EXPECT_EQ(s.Length, 24 * sizeof(WCHAR));
    EXPECT_EQ(s.MaximumLength, 25 * sizeof(WCHAR));
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Buffer, nullptr);
}

}  // namespace
