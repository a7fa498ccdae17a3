// Events, semaphores, waits and spin locks.
#include <thread>

#include "platform/kernel.h"
#include "platform/standin.h"
#include "tests/support/verified_test.h"

namespace {

// Checks events, semaphores, single and multiple waits, and spin locks. A zero timeout turns a
// wait into a poll that returns STATUS_TIMEOUT at once, which lets one thread probe and consume
// signal states without blocking. Waits with a null timeout have no limit and appear only where
// another thread does the signalling. Those tests use a notification event to learn that the
// waiter has started, and join it before reading its result.
LARGE_INTEGER Zero()
{
    return LARGE_INTEGER{};
}

class SyncTest : public VerifiedTest {};

TEST_F(SyncTest, SynchronizationEventResetsOnTheWaitThatTakesIt)
{
    struct Case {
        EVENT_TYPE type;
        bool stillSignalledAfterWait;
    } cases[] = {{SynchronizationEvent, false}, {NotificationEvent, true}};
    for (const Case& c : cases) {
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        LARGE_INTEGER poll = Zero();
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
        // Setting an event twice does not add up: a synchronization event is still used up by the
        // single wait below.
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);  // previous state
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
        EXPECT_EQ(KeReadStateEvent(&event), c.stillSignalledAfterWait ? 1 : 0) << "type " << c.type;
        // The notification event is still signalled after the wait, so it takes an explicit clear
        // to reset it.
        KeClearEvent(&event);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
}

TEST_F(SyncTest, SemaphoreCountsUnitsUpToItsLimit)
{
    KSEMAPHORE sem;
    // Two units of at most three: two polls succeed and the third times out.
    KeInitializeSemaphore(&sem, 2, 3);
    LARGE_INTEGER poll = Zero();
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    // Returns the count before the release, 0, and fills the semaphore to its limit of 3.
    EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 3, FALSE), 0);
    EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 1, FALSE), 3);  // over the limit: reported, count kept
    EXPECT_TRUE(OneViolationMentioning({"count 3 + adjustment 1 > limit 3"}));
    // Three successful waits and then a timeout show that the refused release left the count at 3,
    // not 4.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

TEST_F(SyncTest, WaitAnyReturnsTheIndexOfTheFirstSignalledObjectAndTakesOnlyIt)
{
    KSEMAPHORE slots;
    KEVENT stop;
    KeInitializeSemaphore(&slots, 0, 10);
    KeInitializeEvent(&stop, SynchronizationEvent, FALSE);
    // The order matters: the result is STATUS_WAIT_0 plus the index, and when both are signalled
    // the lower index wins, so slots goes before stop.
    PVOID objects[2] = {&slots, &stop};
    LARGE_INTEGER poll = Zero();
    struct Case {
        bool slot, stop;
        NTSTATUS expected;
    } cases[] = {{false, false, STATUS_TIMEOUT},
                 {true, false, STATUS_WAIT_0},
                 {false, true, STATUS_WAIT_0 + 1},
                 {true, true, STATUS_WAIT_0}};
    for (const Case& c : cases) {
        if (c.slot) KeReleaseSemaphore(&slots, 0, 1, FALSE);
        if (c.stop) KeSetEvent(&stop, 0, FALSE);
        // No wait block array is needed for so few objects; the thread's built-in blocks are
        // enough.
        EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
                  c.expected);
        // Whatever was not taken is still there.
        EXPECT_EQ(KeReadStateEvent(&stop), c.stop && c.slot ? 1 : 0);
        // Only the case with both signalled leaves the event set, and it must not leak into a
        // later round. The semaphore needs no reset, as each unit released is taken in the same
        // round.
        KeClearEvent(&stop);
    }
}

TEST_F(SyncTest, WaitAllTakesNothingUntilEveryObjectIsSignalled)
{
    KSEMAPHORE sem;
    KEVENT event;
    KeInitializeSemaphore(&sem, 1, 1);
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&sem, &event};
    LARGE_INTEGER poll = Zero();
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_TIMEOUT);
    // The semaphore was available, but the failed wait must not take its unit. SignalState holds
    // the count.
    EXPECT_EQ(sem.Header.SignalState, 1);
    KeSetEvent(&event, 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_WAIT_0);
    // Once both are signalled, a single wait takes the unit and resets the event together.
    EXPECT_EQ(sem.Header.SignalState, 0);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(SyncTest, BlockedWaiterWakesWhenAnotherThreadSignals)
{
    KEVENT ready, go;
    KeInitializeEvent(&ready, NotificationEvent, FALSE);
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    NTSTATUS seen = STATUS_PENDING;
    std::thread waiter([&] {
        // Sent just before the wait, so go may be signalled before this thread blocks. That is
        // harmless: a synchronization event stays signalled until a wait takes it.
        KeSetEvent(&ready, 0, FALSE);
        seen = KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    });
    KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&go, 0, FALSE);
    waiter.join();
    // seen is a plain variable, readable here only because the join has ended the thread that
    // writes it.
    EXPECT_EQ(seen, STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&go), 0);
}

// A blocked wait on two objects is woken by either one, whichever thread
// signals it: every object waited on knows its waiter.
TEST_F(SyncTest, BlockedWaitOnTwoObjectsWakesOnTheOneSignalled)
{
    struct Case {
        WAIT_TYPE type;
        bool releaseSemaphore, setEvent;
        NTSTATUS expected;
    } cases[] = {{WaitAny, true, false, STATUS_WAIT_0},
                 {WaitAny, false, true, STATUS_WAIT_0 + 1},
                 {WaitAll, true, true, STATUS_WAIT_0}};
    for (const Case& c : cases) {
        KSEMAPHORE sem;
        KEVENT event, waiting;
        KeInitializeSemaphore(&sem, 0, 1);
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        KeInitializeEvent(&waiting, NotificationEvent, FALSE);
        PVOID objects[2] = {&sem, &event};
        NTSTATUS seen = STATUS_PENDING;
        std::thread waiter([&] {
            KeSetEvent(&waiting, 0, FALSE);
            seen = KeWaitForMultipleObjects(2, objects, c.type, Executive, KernelMode, FALSE, nullptr, nullptr);
        });
        KeWaitForSingleObject(&waiting, Executive, KernelMode, FALSE, nullptr);
        // The event goes first, so a WaitAll waiter that is already blocked gets a signal while
        // the semaphore is still 0 and has to keep waiting until the release.
        if (c.setEvent) KeSetEvent(&event, 0, FALSE);
        if (c.releaseSemaphore) KeReleaseSemaphore(&sem, 0, 1, FALSE);
        waiter.join();
        EXPECT_EQ(seen, c.expected) << "wait type " << c.type;
        // Whichever object ended the wait was consumed by it, and the other was never signalled,
        // so both read 0.
        EXPECT_EQ(sem.Header.SignalState, 0);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
}

TEST_F(SyncTest, SpinLockExcludesOtherThreadsAndRaisesToDispatch)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // guarded by lock
    bool wrongIrql = false;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            // The flag is written with the lock held, so the two threads do not race on it. old
            // has to be PASSIVE_LEVEL in every round, which also shows that the previous release
            // restored it.
            if (KeGetCurrentIrql() != DISPATCH_LEVEL || old != PASSIVE_LEVEL) wrongIrql = true;
            ++counter;
            KeReleaseSpinLock(&lock, old);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Two threads with 2000 increments each; a lock that failed to exclude could lose some of
    // them.
    EXPECT_EQ(counter, 4000);
    EXPECT_FALSE(wrongIrql);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncTest, NestedLocksInOneOrderAreNoCycle)
{
    KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    // The second pass repeats the pair in the same order, which must not be taken for a cycle.
    for (int i = 0; i < 2; ++i) {
        KIRQL o1, o2;
        KeAcquireSpinLock(&outer, &o1);
        KeAcquireSpinLock(&inner, &o2);
        // The outer lock has already raised the IRQL, so the inner one saves DISPATCH_LEVEL.
        // Releasing in reverse order keeps that level until the outer lock is dropped.
        EXPECT_EQ(o2, DISPATCH_LEVEL);
        KeReleaseSpinLock(&inner, o2);
        KeReleaseSpinLock(&outer, o1);
    }
    // Re-initialising forgets the pairs: the lock may now be a different one.
    KeInitializeSpinLock(&outer);
    KIRQL o1, o2;
    // The opposite order to the loop above: with the old pair still remembered, this would close a
    // cycle.
    KeAcquireSpinLock(&inner, &o1);
    KeAcquireSpinLock(&outer, &o2);
    KeReleaseSpinLock(&outer, o2);
    KeReleaseSpinLock(&inner, o1);
    EXPECT_TRUE(standin::Violations().empty());
}

TEST_F(SyncTest, UninitialisedSpinLockIsReportedNotSpunOn)
{
    KSPIN_LOCK lock;
    // The same byte that fills fresh pool blocks, so this looks like a lock in pool memory that
    // nobody initialised.
    std::memset(&lock, 0xCD, sizeof lock);
    KIRQL old;
    // Has to return although the lock word is not zero; spinning on it would hang the test.
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
    EXPECT_TRUE(OneViolationMentioning({"never initialised"}));
}

}  // namespace
