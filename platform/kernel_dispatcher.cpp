// Dispatcher objects (events, semaphores; thread objects are made in
// kernel_threads.cpp), waits and delays. Signal states are read and changed
// under the kernel lock only; a rise wakes the waiters of that object, which
// recheck.
#include <optional>
#include <sstream>
#include <thread>

#include "platform/kernel_internal.h"

namespace standin::internal {
namespace {

std::string Pointer(const void* p)
{
    std::ostringstream s;
    s << p;
    return s.str();
}

// Both the type and its matching magic must agree, so a header that says event but carries the
// semaphore magic is refused.
bool Waitable(const DISPATCHER_HEADER* h)
{
    return (h->Type == DispatcherEvent && h->Magic == kEventMagic) ||
           (h->Type == DispatcherSemaphore && h->Magic == kSemaphoreMagic) ||
           (h->Type == DispatcherThread && h->Magic == kThreadMagic);
}

// One test serves every kind: events hold 0 or 1 here, while a semaphore holds its remaining
// count.
bool Signalled(const DISPATCHER_HEADER* h)
{
    return h->SignalState > 0;
}

// What satisfying a wait does to the object.
void Consume(DISPATCHER_HEADER* h)
{
    // Only synchronization events reset themselves, which lets one waiter through per set.
    // Notification events and threads fall through both branches and stay signalled for later
    // waits.
    if (h->Type == DispatcherEvent && h->EventType == SynchronizationEvent)
        h->SignalState = 0;
    else if (h->Type == DispatcherSemaphore)
        --h->SignalState;
}

// Shared body of the single and multiple object waits. The objects are checked first, then the
// loop tests them, tests the timeout and sleeps, in that order. The kernel lock is held throughout
// except while sleeping, so a state seen as signalled is still so when it is consumed.
NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout, bool manyObjects,
              PVOID waitBlockArray, const char* service, const std::source_location& site)
{
    // A zero timeout only polls and never sleeps, so CheckMayWait is skipped for it. A null
    // timeout is not a poll: it waits without limit.
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (!poll) CheckMayWait(service, site);
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
        ReportViolation(std::string(service) + " with " + std::to_string(count) + " objects" + At(site));
        return STATUS_INVALID_PARAMETER;
    }
    // This finding does not end the call; the wait goes on as if the array had been given.
    if (manyObjects && count > THREAD_WAIT_OBJECTS && waitBlockArray == nullptr)
        ReportViolation(std::string(service) + " on " + std::to_string(count) + " objects without a wait block array" +
                        At(site));
    int64_t deadline = 0;
    // Negative timeouts are relative and are turned into an absolute time once, so wakeups that
    // find nothing do not stretch the wait. With Now() at 1000 and a timeout of -50, the deadline
    // is 1000 - (-50) = 1050. Positive values are already absolute.
    if (timeout != nullptr) deadline = timeout->QuadPart < 0 ? standin::Now() - timeout->QuadPart : timeout->QuadPart;

    std::unique_lock<std::mutex> lock(KernelMutex());
    for (ULONG i = 0; i < count; ++i) {
        auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (h == nullptr || !Waitable(h)) {
            // The report is made without the kernel lock. Nothing has been consumed or entered in
            // a wait list yet, so there is nothing to undo.
            lock.unlock();
            ReportViolation(std::string(service) + " on object " + Pointer(h) +
                            ", which is not an initialised event, semaphore or thread" + At(site));
            return STATUS_INVALID_PARAMETER;
        }
    }
    // Entered in the objects' wait lists for as long as this wait lasts.
    thread_local std::condition_variable wake;
    struct WaitListEntries {
        WaitListEntries(ULONG count, PVOID objects[])
        {
            for (ULONG i = 0; i < count; ++i) EnterWaitList(static_cast<DISPATCHER_HEADER*>(objects[i]), &wake);
        }
        ~WaitListEntries() { LeaveWaitLists(&wake); }
    };
    // Declared after the lock, so it is destroyed before it: on every return from the loop the
    // thread leaves the wait lists while the kernel lock is still held. It stays empty if the wait
    // is settled without sleeping.
    std::optional<WaitListEntries> entered;
    for (;;) {
        if (waitType == WaitAny) {
            // The lowest signalled index wins, and only that object is consumed. With an unset
            // event at 0 and a semaphore of count 2 at 1, the result is STATUS_WAIT_0 + 1 and the
            // count drops to 1.
            for (ULONG i = 0; i < count; ++i) {
                auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
                if (Signalled(h)) {
                    Consume(h);
                    return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                }
            }
        } else {
            // Nothing is consumed until all objects are signalled in the same pass, so a waiter
            // for all never holds some of them while it waits for the rest.
            bool all = true;
            for (ULONG i = 0; i < count; ++i) all = all && Signalled(static_cast<DISPATCHER_HEADER*>(objects[i]));
            if (all) {
                for (ULONG i = 0; i < count; ++i) Consume(static_cast<DISPATCHER_HEADER*>(objects[i]));
                return STATUS_WAIT_0;
            }
        }
        // With the manual clock no time passes while waiting.
        if (timeout != nullptr && (ManualClock() || standin::Now() >= deadline)) return STATUS_TIMEOUT;
        // Entered once, before the first sleep, and kept across wakeups. The lock has been held
        // since the states were tested, so no signal can slip in between the test and the sleep.
        if (!entered) entered.emplace(count, objects);
        if (timeout == nullptr)
            wake.wait(lock);
        else
            wake.wait_until(lock, SteadyAt(deadline));
    }
}

}  // namespace
}  // namespace standin::internal

using namespace standin::internal;

VOID KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    std::lock_guard<std::mutex> lock(KernelMutex());
    event->Header.Type = DispatcherEvent;
    event->Header.EventType = static_cast<UCHAR>(type);
    event->Header.Reserved[0] = event->Header.Reserved[1] = 0;
    event->Header.SignalState = state ? 1 : 0;
    event->Header.Limit = 0;
    // The magic is what Wait and KeSetEvent check to tell an initialised event from other memory.
    event->Header.Magic = kEventMagic;
}

// Returns the state before the call, 0 or 1. An uninitialised event is reported and also gives 0.
LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait, std::source_location site)
{
    (void)increment;
    (void)wait;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        standin::ReportViolation("KeSetEvent at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    std::unique_lock<std::mutex> lock(KernelMutex());
    if (event->Header.Type != DispatcherEvent || event->Header.Magic != kEventMagic) {
        lock.unlock();
        standin::ReportViolation("KeSetEvent of event " + Pointer(event) + " that was never initialised" + At(site));
        return 0;
    }
    LONG previous = event->Header.SignalState;
    // The state is set, not counted: two sets before any wait leave it at 1, so a synchronization
    // event still releases just one waiter.
    event->Header.SignalState = 1;
    WakeWaitersOf(&event->Header);
    // Nothing of the event is touched after this point: a waiter may return
    // and release it (events on the waiter's stack).
    return previous;
}

VOID KeClearEvent(PKEVENT event)
{
    // No waiter is woken, since a falling state cannot satisfy a wait.
    std::lock_guard<std::mutex> lock(KernelMutex());
    event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PKEVENT event)
{
    std::lock_guard<std::mutex> lock(KernelMutex());
    // The answer holds only while the lock does; another thread may change the state before the
    // caller looks at it.
    return event->Header.SignalState;
}

VOID KeInitializeSemaphore(PKSEMAPHORE sem, LONG count, LONG limit)
{
    // A bad count or limit is reported, and the values are then stored as given.
    if (limit <= 0 || count < 0 || count > limit)
        standin::ReportViolation("KeInitializeSemaphore with count " + std::to_string(count) + " and limit " +
                                 std::to_string(limit) + ", on " + CurrentThread().role);
    std::lock_guard<std::mutex> lock(KernelMutex());
    sem->Header.Type = DispatcherSemaphore;
    sem->Header.EventType = 0;
    sem->Header.Reserved[0] = sem->Header.Reserved[1] = 0;
    sem->Header.SignalState = count;
    sem->Header.Limit = limit;
    sem->Header.Magic = kSemaphoreMagic;
}

// A release takes effect in full or not at all. With count 3, limit 4 and adjustment 2, next is 5,
// so the excess is reported, the count stays 3 and 3 is returned.
LONG KeReleaseSemaphore(PKSEMAPHORE sem, LONG increment, LONG adjustment, BOOLEAN wait, std::source_location site)
{
    (void)increment;
    (void)wait;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        standin::ReportViolation("KeReleaseSemaphore at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    // The finding is only put into words under the lock and is reported once the lock is released.
    std::string problem;
    LONG previous = 0;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        if (sem->Header.Type != DispatcherSemaphore || sem->Header.Magic != kSemaphoreMagic) {
            problem = "KeReleaseSemaphore of semaphore " + Pointer(sem) + " that was never initialised";
        } else {
            previous = sem->Header.SignalState;
            // Added in 64 bits, so a large adjustment cannot wrap around and pass the limit test:
            // 1 + 2147483647 gives 2147483648, not a negative count.
            int64_t next = int64_t(previous) + adjustment;
            if (adjustment <= 0)
                problem = "KeReleaseSemaphore with adjustment " + std::to_string(adjustment);
            else if (next > sem->Header.Limit)
                problem = "KeReleaseSemaphore exceeds the semaphore limit: count " + std::to_string(previous) +
                          " + adjustment " + std::to_string(adjustment) + " > limit " +
                          std::to_string(sem->Header.Limit);
            else {
                sem->Header.SignalState = static_cast<LONG>(next);
                WakeWaitersOf(&sem->Header);
            }
        }
    }
    if (!problem.empty()) standin::ReportViolation(problem + At(site));
    return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout, std::source_location site)
{
    (void)reason;
    (void)mode;
    (void)alertable;
    // A wait for any of one object, so success is STATUS_WAIT_0 + 0. Passing false for manyObjects
    // leaves out the wait block check.
    PVOID objects[1] = {object};
    return Wait(1, objects, WaitAny, timeout, false, nullptr, "KeWaitForSingleObject", site);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout, PVOID waitBlockArray,
                                  std::source_location site)
{
    (void)reason;
    (void)mode;
    (void)alertable;
    return Wait(count, objects, waitType, timeout, true, waitBlockArray, "KeWaitForMultipleObjects", site);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval,
                                std::source_location site)
{
    (void)mode;
    (void)alertable;
    CheckMayWait("KeDelayExecutionThread", site);
    if (interval == nullptr) {
        standin::ReportViolation("KeDelayExecutionThread without an interval" + At(site));
        return STATUS_INVALID_PARAMETER;
    }
    // With the manual clock the delay returns at once, without moving the clock. The IRQL and
    // interval checks above have been made by then.
    if (ManualClock()) return STATUS_SUCCESS;
    // Negative intervals are relative, in units of 100 ns: -10000 becomes 1,000,000 ns, or 1 ms.
    // Zero and positive values are taken as absolute times.
    if (interval->QuadPart < 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(-interval->QuadPart * 100));
    else
        std::this_thread::sleep_until(SteadyAt(interval->QuadPart));
    return STATUS_SUCCESS;
}
