// Timers and DPCs.
//
// Armed timers live in one table keyed by the KTIMER, with what KeSetTimer
// was given (the DPC's routine and context are taken at that moment, in the
// caller's thread). Real mode: the timer thread moves due timers to the DPC
// queue and runs the queued DPCs itself, one at a time, as a processor runs
// its DPCs: DPCs never overlap, and a timer's DPC costs one wake-up. Manual mode:
// AdvanceClock runs due DPCs in the calling thread, one at a time.
#include <deque>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/kernel_internal.h"

namespace standin::internal {
namespace {

// A copy of what the DPC held when the timer was set. Initialising the KDPC again later does not
// change a call that is already armed or queued.
struct DpcCall {
    PKDPC dpc;
    PKDEFERRED_ROUTINE routine;
    PVOID context;
    std::source_location site;  // of the KeSetTimer that queued it
};

// order comes from Timers::nextOrder and decides between timers with the same due time.
struct ArmedTimer {
    int64_t due;
    uint64_t order;
    DpcCall call;  // dpc null: the timer only expires
};

// Guarded by the kernel lock, apart from timerThread, which is joined without it. In real mode a
// call moves from armed to dpcQueue to running; in manual mode it goes from armed straight to
// running. Each move is made within one hold of the lock where a waiter could otherwise take the
// timers for idle.
struct Timers {
    std::map<PKTIMER, ArmedTimer> armed;
    uint64_t nextOrder = 0;
    std::deque<DpcCall> dpcQueue;
    std::optional<DpcCall> running;  // the DPC being run, with its runner
    uint32_t runnerToken = 0;
    bool stopping = false;
    std::thread timerThread;
    std::condition_variable changed;  // the timer thread's: a timer set or cancelled, or stop
};

Timers& TheTimers()
{
    static Timers* timers = new Timers;
    return *timers;
}

// Held by AdvanceClock for its whole run, DPCs included. The kernel lock cannot serve for this,
// since it has to be free while a DPC runs. Where both are held, this one is taken first.
std::mutex& AdvanceMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::string Pointer(const void* p)
{
    std::ostringstream s;
    s << p;
    return s.str();
}

std::string TimerText(PKTIMER timer, const ArmedTimer& armed)
{
    return "timer " + Pointer(timer) + " set at " + SiteText(armed.call.site) + ", due at " + std::to_string(armed.due);
}

// The earliest armed timer due at or before limit (equal due times in the
// order they were set); removed from the table. Kernel lock held.
std::optional<ArmedTimer> TakeDue(int64_t limit)
{
    // The table is sorted by KTIMER address, not by time, so the search goes through all of it.
    // With two timers due at 50 and orders 3 and 1, the one with order 1 is taken first.
    Timers& timers = TheTimers();
    auto best = timers.armed.end();
    for (auto it = timers.armed.begin(); it != timers.armed.end(); ++it)
        if (best == timers.armed.end() || it->second.due < best->second.due ||
            (it->second.due == best->second.due && it->second.order < best->second.order))
            best = it;
    if (best == timers.armed.end() || best->second.due > limit) return std::nullopt;
    ArmedTimer fired = best->second;
    // Writes to the KTIMER, so its memory must stay valid for as long as it is in the table.
    best->first->Inserted = FALSE;
    timers.armed.erase(best);
    return fired;
}

// Empty when no timer is armed. Kernel lock held.
std::optional<int64_t> EarliestDue()
{
    std::optional<int64_t> earliest;
    for (auto& [timer, armed] : TheTimers().armed)
        if (!earliest || armed.due < *earliest) earliest = armed.due;
    return earliest;
}

// Runs one DPC in the calling thread at DISPATCH_LEVEL. Kernel lock not held.
void RunDpc(const DpcCall& call)
{
    ThreadState& t = CurrentThread();
    // In manual mode the DPC borrows the thread that called AdvanceClock, so its IRQL and role are
    // saved here and put back at the end.
    KIRQL savedIrql = t.irql;
    std::string savedRole = t.role;
    t.irql = DISPATCH_LEVEL;
    t.inDpc = true;
    t.role = "DPC of the timer set at " + SiteText(call.site);
    {
        DriverCall running("DPC");
        call.routine(call.dpc, call.context, nullptr, nullptr);
    }
    // Checked before the saved IRQL is restored, as the check is about the state the DPC left
    // behind.
    CheckReturnState("DPC", DISPATCH_LEVEL);
    t.inDpc = false;
    t.role = savedRole;
    t.irql = savedIrql;
}

void TimerThreadMain()
{
    CurrentThread().role = "timer thread";
    NameThisThread("timer");
    Timers& timers = TheTimers();
    std::unique_lock<std::mutex> lock(KernelMutex());
    while (!timers.stopping) {
        // Due timers are moved one per pass until none is left, before a DPC is run. The queue
        // therefore follows due time, then order of setting.
        if (std::optional<ArmedTimer> fired = TakeDue(Now())) {
            if (fired->call.dpc != nullptr) {
                bool queued = false;
                // A DPC already in the queue is not added again, so two expiries before it runs
                // give one call. One that is running has left the queue and can be queued anew.
                for (const DpcCall& q : timers.dpcQueue) queued = queued || q.dpc == fired->call.dpc;
                if (!queued) timers.dpcQueue.push_back(fired->call);
            }
            continue;
        }
        if (timers.dpcQueue.empty()) {
            // Sleeps until the next due time, or until notified if nothing is armed. Whatever ends
            // the wait, the loop looks at the table afresh, so an early wake-up does no harm.
            if (std::optional<int64_t> due = EarliestDue())
                timers.changed.wait_until(lock, SteadyAt(*due));
            else
                timers.changed.wait(lock);
            continue;
        }
        DpcCall call = timers.dpcQueue.front();
        timers.dpcQueue.pop_front();
        // Set in the same hold of the lock that popped the call; otherwise KeFlushQueuedDpcs could
        // see an empty queue and nothing running just before the DPC starts.
        timers.running = call;
        timers.runnerToken = CurrentThread().token;
        // The DPC may set or cancel timers, which takes the kernel lock, so it has to run without
        // it.
        lock.unlock();
        RunDpc(call);
        lock.lock();
        timers.running.reset();
        DeferredWorkEnded().notify_all();
    }
}

}  // namespace

void StartServiceThreads()
{
    Timers& timers = TheTimers();
    std::lock_guard<std::mutex> lock(KernelMutex());
    timers.stopping = false;
    timers.timerThread = std::thread(TimerThreadMain);
}

// Returns after the timer thread has ended, including a DPC it was running. Calls still queued are
// not run.
void StopServiceThreads()
{
    Timers& timers = TheTimers();
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        timers.stopping = true;
        timers.changed.notify_all();
    }
    // Joined with the lock released, because the timer thread needs it to see stopping and leave
    // its loop. Without a started thread this does nothing.
    if (timers.timerThread.joinable()) timers.timerThread.join();
}

void ResetTimers()
{
    Timers& timers = TheTimers();
    std::lock_guard<std::mutex> lock(KernelMutex());
    // The KTIMERs themselves may be gone with the previous run: not touched.
    timers.armed.clear();
    timers.dpcQueue.clear();
    timers.running.reset();
    timers.nextOrder = 0;
}

// Takes no lock itself, so the caller must hold the kernel lock. Timers armed but not yet expired
// do not count.
bool DpcsIdle()
{
    Timers& timers = TheTimers();
    return timers.dpcQueue.empty() && !timers.running;
}

// Adds a message to out for each timer or DPC that has a part in range. The kernel lock must be
// held, since the tables are changed here.
void CollectLiveTimers(const Range& range, const std::string& what, std::vector<std::string>& out)
{
    // What is found is also disarmed or dequeued, so that it cannot fire into
    // the memory about to be freed.
    Timers& timers = TheTimers();
    for (auto it = timers.armed.begin(); it != timers.armed.end();) {
        PKTIMER timer = it->first;
        const ArmedTimer& armed = it->second;
        std::string timerText = TimerText(timer, armed);
        bool inside = range.Holds(timer);
        bool dpcInside = armed.call.dpc != nullptr && (range.Holds(armed.call.dpc) || range.Holds(armed.call.context));
        if (inside)
            out.push_back(what + ": " + timerText + " is still armed in it");
        else if (dpcInside)
            out.push_back(what + ": " + timerText + " is still armed with a DPC or DPC context in it");
        if (inside || dpcInside) {
            // A timer outside the range lives on and must no longer show as set. One inside is
            // about to be freed and is not written to.
            if (!inside) timer->Inserted = FALSE;
            it = timers.armed.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = timers.dpcQueue.begin(); it != timers.dpcQueue.end();) {
        if (range.Holds(it->dpc) || range.Holds(it->context)) {
            out.push_back(what + ": DPC " + Pointer(it->dpc) + " of the timer set at " + SiteText(it->site) +
                          " is still queued with its DPC or context in it");
            it = timers.dpcQueue.erase(it);
            // Taking out the last queued call may be what a thread in KeFlushQueuedDpcs is waiting
            // for.
            DeferredWorkEnded().notify_all();
        } else {
            ++it;
        }
    }
    // A running DPC can be reported but not withdrawn. One running on the calling thread is left
    // out, so a DPC may free its own memory.
    if (timers.running && timers.runnerToken != CurrentThread().token &&
        (range.Holds(timers.running->dpc) || range.Holds(timers.running->context)))
        out.push_back(what + ": DPC " + Pointer(timers.running->dpc) + " of the timer set at " +
                      SiteText(timers.running->site) + " is running with its DPC or context in it");
}

}  // namespace standin::internal

namespace standin {

using namespace internal;

// Fires the timers due within the span one by one, setting the clock to each due time first. From
// 100 by 50, a timer due at 120 runs its DPC at 120; if that sets it again with -20, it is due at
// 140 and fires in the same call. The clock ends at 150.
void AdvanceClock(int64_t delta100ns)
{
    ThreadState& t = CurrentThread();
    if (!ManualClock()) {
        ReportViolation("standin::AdvanceClock with the real clock, on " + t.role);
        return;
    }
    if (delta100ns < 0) {
        ReportViolation("standin::AdvanceClock by a negative span " + std::to_string(delta100ns) + ", on " + t.role);
        return;
    }
    // A DPC run by AdvanceClock is on a thread that already holds the turn mutex; taking it again
    // would block that thread on itself.
    if (t.inDpc || t.irql != PASSIVE_LEVEL) {
        ReportViolation("standin::AdvanceClock from a DPC or above PASSIVE_LEVEL, on " + t.role);
        return;
    }
    // Concurrent callers take turns, so DPCs never overlap.
    std::lock_guard<std::mutex> turn(AdvanceMutex());
    Timers& timers = TheTimers();
    int64_t target = Now() + delta100ns;
    for (;;) {
        std::optional<ArmedTimer> fired;
        {
            std::lock_guard<std::mutex> lock(KernelMutex());
            fired = TakeDue(target);
            if (!fired) {
                SetManualTime(target);
                return;
            }
            // A timer may be overdue already, for example one set with an absolute time in the
            // past. The maximum keeps the clock from going back.
            SetManualTime(std::max(Now(), fired->due));
            // Marked as running in the same hold of the lock that took the timer, so that a flush
            // on another thread waits for this DPC.
            if (fired->call.dpc != nullptr) {
                timers.running = fired->call;
                timers.runnerToken = t.token;
            }
        }
        if (fired->call.dpc == nullptr) continue;
        RunDpc(fired->call);
        std::lock_guard<std::mutex> lock(KernelMutex());
        timers.running.reset();
        DeferredWorkEnded().notify_all();
    }
}

size_t ArmedTimers()
{
    std::lock_guard<std::mutex> lock(KernelMutex());
    return TheTimers().armed.size();
}

// Messages are collected under the kernel lock and reported after it is released. The timers stay
// armed.
size_t ReportArmedTimers()
{
    std::vector<std::string> found;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        for (auto& [timer, armed] : TheTimers().armed) found.push_back(TimerText(timer, armed) + " is still armed");
    }
    for (const std::string& message : found) ReportViolation(message);
    return found.size();
}

}  // namespace standin

using namespace standin::internal;

// The fields are set even when the DPC is queued; the queued call still runs with the routine and
// context copied by KeSetTimer.
VOID KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context)
{
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        for (const DpcCall& call : TheTimers().dpcQueue) queued = queued || call.dpc == dpc;
        dpc->DeferredRoutine = routine;
        dpc->DeferredContext = context;
        dpc->Magic = kDpcMagic;
    }
    if (queued)
        standin::ReportViolation("KeInitializeDpc of DPC " + Pointer(dpc) + " while it is queued, on " +
                                 CurrentThread().role);
}

VOID KeInitializeTimer(PKTIMER timer)
{
    bool wasArmed;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        // An armed timer is taken out of the table before its fields are cleared, so it cannot
        // fire after being initialised again.
        wasArmed = TheTimers().armed.erase(timer) != 0;
        timer->Magic = kTimerMagic;
        timer->Inserted = FALSE;
        timer->DueTime = 0;
        timer->Dpc = nullptr;
    }
    if (wasArmed)
        standin::ReportViolation("KeInitializeTimer of timer " + Pointer(timer) + " while it is armed, on " +
                                 CurrentThread().role);
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc, std::source_location site)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        standin::ReportViolation("KeSetTimer at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    if (timer->Magic != kTimerMagic) {
        standin::ReportViolation("KeSetTimer of timer " + Pointer(timer) + " that was never initialised" + At(site));
        // Done before the kernel lock is taken below, since KeInitializeTimer takes that lock
        // itself.
        KeInitializeTimer(timer);
    }
    DpcCall call{dpc, nullptr, nullptr, site};
    if (dpc != nullptr) {
        if (dpc->Magic != kDpcMagic) {
            standin::ReportViolation("KeSetTimer with DPC " + Pointer(dpc) + " that was never initialised" + At(site));
            // The timer is still armed, but with no DPC to run: it merely expires.
            call.dpc = nullptr;
        } else {
            call.routine = dpc->DeferredRoutine;
            call.context = dpc->DeferredContext;
        }
    }
    // A negative value is relative to now, others are absolute: at 1000, -300 gives 1300, and 1300
    // stays 1300.
    int64_t due = dueTime.QuadPart < 0 ? standin::Now() - dueTime.QuadPart : dueTime.QuadPart;
    Timers& timers = TheTimers();
    std::lock_guard<std::mutex> lock(KernelMutex());
    // Setting an armed timer replaces its entry and gives it a new order, behind others with the
    // same due time. A DPC queued by an earlier expiry is not withdrawn.
    bool wasArmed = timers.armed.erase(timer) != 0;
    timers.armed[timer] = ArmedTimer{due, timers.nextOrder++, call};
    timer->Inserted = TRUE;
    timer->DueTime = due;
    timer->Dpc = dpc;
    // The timer thread may be asleep until a later due time than this one and has to work out its
    // wait again.
    TheTimers().changed.notify_one();
    return wasArmed ? TRUE : FALSE;
}

// Waits until the queue is empty and no DPC runs on another thread; calls queued during the wait
// are waited for too. Timers still armed are not, so cancel them first if their DPCs must not run
// afterwards.
VOID KeFlushQueuedDpcs(std::source_location site)
{
    CheckMayWait("KeFlushQueuedDpcs", site);
    std::unique_lock<std::mutex> lock(KernelMutex());
    // A DPC running on this very thread (a violation reported above) is not
    // waited for: it could never end.
    const uint32_t caller = CurrentThread().token;
    DeferredWorkEnded().wait(lock, [&] {
        Timers& timers = TheTimers();
        return timers.dpcQueue.empty() && (!timers.running || timers.runnerToken == caller);
    });
}

// TRUE means the timer was still armed and will not fire. FALSE can also mean that it has expired
// and its DPC is queued or running; KeFlushQueuedDpcs waits for that.
BOOLEAN KeCancelTimer(PKTIMER timer)
{
    if (timer->Magic != kTimerMagic)
        standin::ReportViolation("KeCancelTimer of timer " + Pointer(timer) + " that was never initialised, on " +
                                 CurrentThread().role);
    std::lock_guard<std::mutex> lock(KernelMutex());
    bool wasArmed = TheTimers().armed.erase(timer) != 0;
    if (wasArmed) timer->Inserted = FALSE;
    TheTimers().changed.notify_one();
    return wasArmed ? TRUE : FALSE;
}
