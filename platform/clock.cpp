// The stand-in clock, Reset and EndRun.
//
// Manual: the time is a counter moved only by AdvanceClock. Real: the time is
// steady_clock since Reset. Both in 100 ns units from 0.
#include <atomic>

#include "platform/kernel_internal.h"

namespace standin::internal {
namespace {

std::atomic<int> g_mode{static_cast<int>(ClockMode::Manual)};
std::atomic<int64_t> g_manualNow{0};
std::atomic<int64_t> g_epochNs{0};  // steady_clock at Reset, real mode

int64_t SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool ManualClock()
{
    return g_mode.load() == static_cast<int>(ClockMode::Manual);
}

std::chrono::steady_clock::time_point SteadyAt(int64_t standinTime100ns)
{
    // Far deadlines are clamped so that the arithmetic cannot overflow.
    constexpr int64_t kMaxAhead = int64_t(1) << 50;
    // 2^50 units are about 1.1e17 ns, well below the int64_t limit of about 9.2e18.
    int64_t t = std::min(standinTime100ns, kMaxAhead);
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_epochNs.load() + t * 100));
}

void SetManualTime(int64_t time100ns)
{
    g_manualNow.store(time100ns);
}

void StartClock(ClockMode mode)
{
    g_manualNow.store(0);
    g_epochNs.store(SteadyNs());
    // Stored last, so a thread that sees real mode also sees the new epoch.
    g_mode.store(static_cast<int>(mode));
}

}  // namespace standin::internal

namespace standin {

using namespace internal;

ClockMode CurrentClockMode()
{
    return static_cast<ClockMode>(g_mode.load());
}

int64_t Now()
{
    if (ManualClock()) return g_manualNow.load();
    // Nanoseconds to 100 ns units: 2,500,000 ns after Reset reads as 25,000.
    return (SteadyNs() - g_epochNs.load()) / 100;
}

void Reset(ClockMode mode)
{
    ThreadState& caller = CurrentThread();
    if (caller.inDpc || caller.inWorkItem)
        ReportViolation("standin::Reset called from a DPC or work item, on " + caller.role);
    // Threads are stopped before the state is cleared, and started again only at the end, once the
    // new clock runs from 0.
    StopServiceThreads();
    StopWorkers();
    FinishSystemThreads();
    ResetTimers();
    ResetWorkItems();
    ResetThreads();
    ResetIrps();
    ResetHandles();
    ResetFloatingPoint();
    ResetLocks();
    ResetPool();
    ResetVerifier();
    // The calling thread carries on into the next run, so its own IRQL and list of held locks are
    // put back too.
    caller.irql = PASSIVE_LEVEL;
    caller.held.clear();
    StartClock(mode);
    // A manual clock starts neither kind of thread here.
    if (mode == ClockMode::Real) {
        StartServiceThreads();
        StartWorkers();
    }
}

// Reports what the run left behind, then clears less than Reset does: the mode stays as it is and
// a real clock runs on.
void EndRun()
{
    ThreadState& caller = CurrentThread();
    if (caller.inDpc || caller.inWorkItem)
        ReportViolation("standin::EndRun called from a DPC or work item, on " + caller.role);
    ReportLiveWork();
    std::vector<std::string> pending;
    {
        // Messages are collected under the kernel mutex but reported after its release, so
        // ReportViolation runs without this lock held.
        std::lock_guard<std::mutex> lock(KernelMutex());
        CollectPendingIrps(pending);
    }
    for (const std::string& message : pending) ReportViolation(message);
    if (size_t armed = ArmedTimers())
        ReportViolation(std::to_string(armed) + " timer(s) still armed at the end of the run");
    EndStreamClassRun();
    ForgetFreedIrps();
    ResetLocks();
    StartPoolRun();
    if (ManualClock()) SetManualTime(0);
}

}  // namespace standin
