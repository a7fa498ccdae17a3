// System threads, thread objects and handles.
#include <atomic>

#include "platform/handle_table.h"
#include "platform/kernel.h"
#include "platform/standin.h"
#include "tests/support/verified_test.h"

namespace {

// Starts system threads and checks the lifetime of their handles and objects, then the handle
// table itself. The thread routines receive the fixture's ThreadProbe as context and record in it
// how far they got. The fixture owns that probe, so a test that starts a thread must signal stop
// where needed and wait for the thread to end before returning. StartReferenced swaps the handle
// for an object reference, which the test waits on and then dereferences.
struct ThreadProbe {
    KEVENT stop;
    // Not a level that a thread runs at, so a routine that never started cannot pass for one at
    // PASSIVE_LEVEL.
    KIRQL irql = 0xFF;
    bool unwound = false;
    bool ranPastTerminate = false;
    bool returnRaised = false;
};

// Its destructor runs when the enclosing scope is left, even without a normal return, which makes
// stack unwinding visible to the test.
struct SetOnUnwind {
    bool& flag;
    ~SetOnUnwind() { flag = true; }
};

// Shaped like a reader thread: waits for its stop event, then terminates.
VOID WaitThenTerminate(PVOID context)
{
    auto* probe = static_cast<ThreadProbe*>(context);
    SetOnUnwind guard{probe->unwound};
    probe->irql = KeGetCurrentIrql();
    KeWaitForSingleObject(&probe->stop, Executive, KernelMode, FALSE, nullptr);
    // Does not return: the stack is unwound from here, which triggers the guard, and the next line
    // would run only if the call came back.
    PsTerminateSystemThread(STATUS_SUCCESS);
    probe->ranPastTerminate = true;
}

VOID ReturnAtDispatch(PVOID context)
{
    auto* probe = static_cast<ThreadProbe*>(context);
    KIRQL old;
    // Left raised on purpose; the return at this level is what the test wants reported.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    probe->returnRaised = true;
}

class ThreadTest : public VerifiedTest {
protected:
    ThreadProbe probe;
    void SetUp() override
    {
        VerifiedTest::SetUp();
        // Initialised before any test body runs, because WaitThenTerminate waits on it as soon as
        // it starts.
        KeInitializeEvent(&probe.stop, SynchronizationEvent, FALSE);
    }
    // Start, reference, close the handle: the order the streaming start uses.
    PVOID StartReferenced(PKSTART_ROUTINE routine)
    {
        HANDLE handle = nullptr;
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, &probe),
                  STATUS_SUCCESS);
        PVOID object = nullptr;
        // The reference keeps the object alive after the handle is closed below; the caller owes
        // one ObDereferenceObject for it.
        EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        return object;
    }
};

TEST_F(ThreadTest, ObjectOutlivesItsHandleAndIsSignalledWhenTheThreadEnds)
{
    PVOID thread = StartReferenced(WaitThenTerminate);
    LARGE_INTEGER poll{};
    // The handle is already closed, yet the object can be waited on; it is not signalled while the
    // thread waits for stop.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KeSetEvent(&probe.stop, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);  // stays signalled
    ObDereferenceObject(thread);
    // The probe is read only after the wait on the thread has succeeded, when the routine can no
    // longer write to it.
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    EXPECT_TRUE(probe.unwound) << "PsTerminateSystemThread unwinds the thread's stack";
    EXPECT_FALSE(probe.ranPastTerminate);
    EXPECT_EQ(standin::LiveHandles(), 0u);
}

TEST_F(ThreadTest, RunningThreadAndUnreleasedObjectAreLiveWork)
{
    PVOID thread = StartReferenced(WaitThenTerminate);
    // Counts the running thread as one item, although its handle is closed.
    EXPECT_EQ(standin::ReportLiveWork(), 1u);
    EXPECT_TRUE(OneViolationMentioning({"still running", "test_kernel_threads.cpp"}));
    KeSetEvent(&probe.stop, 0, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    // The thread has ended, but the reference from StartReferenced is still held, so one item
    // remains under a different message.
    EXPECT_EQ(standin::ReportLiveWork(), 1u);
    EXPECT_TRUE(OneViolationMentioning({"still referenced", "ObDereferenceObject"}));
    ObDereferenceObject(thread);
}

TEST_F(ThreadTest, ThreadReturningAtDispatchLevelIsReported)
{
    PVOID thread = StartReferenced(ReturnAtDispatch);
    // The bad return must still end the thread and signal its object, or this wait would never
    // finish.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    EXPECT_TRUE(probe.returnRaised);
    // The 2 in the message is DISPATCH_LEVEL.
    EXPECT_TRUE(OneViolationMentioning({"system thread returned at IRQL 2"}));
}

TEST_F(ThreadTest, InjectedCreationFailureLeavesNoThread)
{
    standin::FailThreadCreations(1);
    // Preset to a non-null value, so the check below proves that the failing call cleared it.
    HANDLE handle = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitThenTerminate, &probe),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(standin::LiveHandles(), 0u);
    // Thread creation has its own failure rule, and a refused creation does not count as an
    // allocation attempt.
    EXPECT_EQ(standin::AllocationsMade(), 0u);
}

// A reference names the type it expects: none is reported, another fails.
TEST_F(ThreadTest, AReferenceWithoutTheThreadTypeIsReportedOrFails)
{
    HANDLE handle = nullptr;
    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitThenTerminate, &probe);
    // Its address merely serves as a pointer that differs from *PsThreadType.
    int notAType = 0;
    PVOID thread = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, reinterpret_cast<POBJECT_TYPE>(&notAType),
                                        KernelMode, &thread, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(thread, nullptr);
    // The mismatch is answered by the status alone, with no violation recorded.
    EXPECT_TRUE(TakeViolations().empty());
    // Succeeds despite the report, so this is the reference that the test waits on and releases at
    // the end.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_TRUE(OneViolationMentioning({"ObReferenceObjectByHandle", "without an object type"}));
    ZwClose(handle);
    KeSetEvent(&probe.stop, 0, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

TEST_F(ThreadTest, ReferencingAClosedHandleIsReported)
{
    HANDLE handle = nullptr;
    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitThenTerminate, &probe);
    PVOID thread = nullptr;
    // Taken while the handle is open, so the thread can still be waited for once the handle has
    // gone.
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    PVOID again = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &again, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(again, nullptr);
    EXPECT_TRUE(OneViolationMentioning({"ObReferenceObjectByHandle", "not an open thread handle"}));
    KeSetEvent(&probe.stop, 0, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

std::atomic<int> g_closed{0};
// Serves as the close routine and also as the mark of a handle's kind: LookupHandle finds an
// object only when given the routine it was inserted with.
void CountClose(void*)
{
    ++g_closed;
}

TEST_F(ThreadTest, ZwCloseRunsTheCloseRoutineOfAnyHandleKindOnce)
{
    // The counter is global and would carry over if the test were repeated in one process.
    g_closed = 0;
    int object = 0;
    HANDLE a = standin::InsertHandle(&object, CountClose);
    // The same object inserted twice gets two separate handles, each with its own close.
    HANDLE b = standin::InsertHandle(&object, CountClose);
    EXPECT_NE(a, b);
    EXPECT_EQ(standin::LookupHandle(a, CountClose), &object);
    EXPECT_EQ(standin::LookupHandle(a, nullptr), nullptr);  // another kind
    EXPECT_EQ(ZwClose(a), STATUS_SUCCESS);
    EXPECT_EQ(standin::LookupHandle(a, CountClose), nullptr);
    EXPECT_EQ(ZwClose(b), STATUS_SUCCESS);
    // One call for each handle closed, though both named the same object.
    EXPECT_EQ(g_closed, 2);
}

}  // namespace
