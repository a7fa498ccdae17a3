// Timers, DPCs and the stand-in clock.
#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/kernel.h"
#include "platform/standin.h"
#include "tests/support/verified_test.h"

namespace {

struct Firing {
    int id;
    int64_t at;
    KIRQL irql;
};

// The address of this struct is the DPC context and its KTIMER is what gets armed, so it must stay
// in place while the timer can still fire.
struct TestTimer {
    KTIMER timer;
    KDPC dpc;
    int id = 0;
    // Counts re-arms, not firings: 5 allows up to six firings, the first one and five more.
    int rearmsLeft = 0;
    // Kept positive; RecordFiring negates it to get a relative due time.
    int64_t period = 0;
    std::vector<Firing>* log = nullptr;
};

VOID NTAPI RecordFiring(KDPC*, PVOID context, PVOID, PVOID)
{
    auto* t = static_cast<TestTimer*>(context);
    // Reads the clock during the firing, so the entry holds this timer's own time: an advance by
    // 25 logs 10 and 20, not 25.
    t->log->push_back(Firing{t->id, standin::Now(), KeGetCurrentIrql()});
    if (t->rearmsLeft > 0) {
        --t->rearmsLeft;
        LARGE_INTEGER due;
        // Relative to the time of this firing, so the series does not drift: period 10 re-armed at
        // 20 gives 30.
        due.QuadPart = -t->period;
        KeSetTimer(&t->timer, due, &t->dpc);
    }
}

class ManualTimerTest : public VerifiedTest {
protected:
    std::vector<Firing> log;
    TestTimer timers[4];

    void SetUp() override
    {
        VerifiedTest::SetUp();
        for (int i = 0; i < 4; ++i) {
            // The id equals the array index, so the pairs in an expected list name timers[]
            // directly.
            timers[i].id = i;
            timers[i].log = &log;
            KeInitializeTimer(&timers[i].timer);
            KeInitializeDpc(&timers[i].dpc, RecordFiring, &timers[i]);
        }
    }
    BOOLEAN Set(int i, int64_t due)
    {
        LARGE_INTEGER d;
        d.QuadPart = due;
        // Returns TRUE when the timer was already armed. The armed-timer report test looks for the
        // name of this function as the setting site, so a rename must be carried over there.
        return KeSetTimer(&timers[i].timer, d, &timers[i].dpc);
    }
    std::vector<std::pair<int, int64_t>> Fired()
    {
        std::vector<std::pair<int, int64_t>> fired;
        for (const Firing& f : log) fired.push_back({f.id, f.at});
        return fired;
    }
    using Fires = std::vector<std::pair<int, int64_t>>;
};

TEST_F(ManualTimerTest, DueTimersFireInDueOrderAtTheirDueTimes)
{
    Set(0, -30);
    Set(1, -10);
    Set(2, -20);
    Set(3, -20);  // same due time as 2, set later: fires after it
    standin::AdvanceClock(25);
    EXPECT_EQ(Fired(), (Fires{{1, 10}, {2, 20}, {3, 20}}));
    // The clock ends at the target of the advance, not at the last firing.
    EXPECT_EQ(standin::Now(), 25);
    EXPECT_EQ(standin::ArmedTimers(), 1u);
    EXPECT_TRUE(timers[0].timer.Inserted);
    EXPECT_FALSE(timers[1].timer.Inserted);
    standin::AdvanceClock(5);
    EXPECT_EQ(Fired(), (Fires{{1, 10}, {2, 20}, {3, 20}, {0, 30}}));
    for (const Firing& f : log) EXPECT_EQ(f.irql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(ManualTimerTest, RelativeAndAbsoluteDueTimesCountFromNow)
{
    standin::AdvanceClock(100);
    Set(0, -50);  // relative: 150
    Set(1, 120);  // absolute on the stand-in clock
    Set(2, 90);   // absolute and already past: fires at the next advance
    // A span of zero still fires what is overdue, and at the current time: the log says 100, not
    // the 90 that was asked for.
    standin::AdvanceClock(0);
    EXPECT_EQ(Fired(), (Fires{{2, 100}}));
    standin::AdvanceClock(100);
    EXPECT_EQ(Fired(), (Fires{{2, 100}, {1, 120}, {0, 150}}));
}

TEST_F(ManualTimerTest, DpcThatRearmsWithinTheSpanFiresAgainInTheSameCall)
{
    timers[0].rearmsLeft = 5;
    timers[0].period = 10;
    Set(0, -10);
    Set(1, -25);
    // Timer 0 fires at 10, 20 and 30 and re-arms each time, with timer 1 slotted in at 25. The
    // re-arm for 40 lies beyond 35 and stays armed.
    standin::AdvanceClock(35);
    EXPECT_EQ(Fired(), (Fires{{0, 10}, {0, 20}, {1, 25}, {0, 30}}));
    EXPECT_EQ(standin::ArmedTimers(), 1u);  // timer 0 again, at 40
    // DueTime is absolute, although the re-arm was relative: 30 + 10.
    EXPECT_EQ(timers[0].timer.DueTime, 40);
    EXPECT_TRUE(KeCancelTimer(&timers[0].timer));
}

TEST_F(ManualTimerTest, CancelledOrResetTimersDoNotFireAtTheOldTime)
{
    EXPECT_FALSE(Set(0, -10));
    EXPECT_TRUE(Set(0, -40));  // re-set: was armed
    Set(1, -20);
    EXPECT_TRUE(KeCancelTimer(&timers[1].timer));
    EXPECT_FALSE(KeCancelTimer(&timers[1].timer));
    // At 30 both the replaced due time of 10 and the cancelled one of 20 have passed.
    standin::AdvanceClock(30);
    EXPECT_TRUE(log.empty());
    standin::AdvanceClock(10);
    EXPECT_EQ(Fired(), (Fires{{0, 40}}));
    EXPECT_EQ(standin::ArmedTimers(), 0u);
}

TEST_F(ManualTimerTest, ArmedTimersAreReportedWithWhereTheyWereSetUntilTheyFireOrAreCancelled)
{
    Set(0, -10);
    Set(1, 50);
    EXPECT_EQ(standin::ReportArmedTimers(), 2u);
    std::vector<std::string> found = TakeViolations();
    // Sorts by the text from "due at" on, so the test does not depend on the order of the reports.
    // Comparing as text works because 10 and 50 have the same number of digits.
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find("due at")) < b.substr(b.find("due at"));
    });
    ASSERT_EQ(found.size(), 2u);
    // The space after the number keeps "due at 10" from matching a longer number such as 100.
    for (const auto& [message, due] : {std::pair{found[0], "due at 10 "}, {found[1], "due at 50 "}}) {
        EXPECT_NE(message.find("set at platform/test_kernel_timers.cpp:"), std::string::npos) << message;
        EXPECT_NE(message.find("ManualTimerTest::Set"), std::string::npos) << message;
        EXPECT_NE(message.find(std::string(due) + "is still armed"), std::string::npos) << message;
    }
    standin::AdvanceClock(10);
    EXPECT_TRUE(KeCancelTimer(&timers[1].timer));
    EXPECT_EQ(standin::ReportArmedTimers(), 0u);
}

TEST_F(ManualTimerTest, DelaysAndTimedWaitsTakeNoTime)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -10'000'000;  // 1 s
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Nothing ever signals the event, so the wait can only end by its timeout, and it must do so
    // without moving the clock.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &interval), STATUS_TIMEOUT);
    EXPECT_EQ(standin::Now(), 0);
}

// Real clock: DPCs run one at a time.
struct OverlapProbe {
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> wrongIrql{false};
    KSEMAPHORE done;
};

// Each timer needs its own KDPC, since a DPC object that is already queued is not queued a second
// time.
struct ProbeTimer {
    KTIMER timer;
    KDPC dpc;
};

VOID NTAPI ProbeDpc(KDPC*, PVOID context, PVOID, PVOID)
{
    auto* probe = static_cast<OverlapProbe*>(context);
    // fetch_add returns the earlier value, so anything but 0 means another routine is inside at
    // this moment.
    if (probe->active.fetch_add(1) != 0) probe->overlapped = true;
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) probe->wrongIrql = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // give an overlap the chance to show
    probe->active.fetch_sub(1);
    // Released last: after the final release the test may finish and take the probe off its stack.
    KeReleaseSemaphore(&probe->done, 0, 1, FALSE);
}

class RealTimerTest : public VerifiedTest {
protected:
    RealTimerTest() : VerifiedTest(standin::ClockMode::Real) {}
};

TEST_F(RealTimerTest, DpcsNeverOverlapAndRunAtDispatchLevel)
{
    constexpr int kTimers = 8;
    OverlapProbe probe;
    KeInitializeSemaphore(&probe.done, 0, kTimers);
    ProbeTimer timers[kTimers];
    for (auto& t : timers) {
        KeInitializeTimer(&t.timer);
        KeInitializeDpc(&t.dpc, ProbeDpc, &probe);
    }
    // Separate DPC objects due together: all ready at once.
    for (auto& t : timers) {
        LARGE_INTEGER due;
        due.QuadPart = -10'000;  // 1 ms
        KeSetTimer(&t.timer, due, &t.dpc);
    }
    LARGE_INTEGER generous;
    // A limit for each wait, so a lost DPC fails the test instead of hanging it.
    generous.QuadPart = -100'000'000;  // 10 s
    for (int i = 0; i < kTimers; ++i)
        ASSERT_EQ(KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, &generous), STATUS_WAIT_0);
    EXPECT_FALSE(probe.overlapped);
    EXPECT_FALSE(probe.wrongIrql);
    EXPECT_GT(standin::Now(), 0);
}

// A DPC that signals and then still runs a while: the waiter that the signal
// woke learns from the flush when the routine has returned.
struct SignalThenLinger {
    KTIMER timer;
    KDPC dpc;
    KEVENT signalled;
    std::atomic<bool> returned{false};
};

VOID NTAPI SignalThenLingerDpc(KDPC*, PVOID context, PVOID, PVOID)
{
    auto* probe = static_cast<SignalThenLinger*>(context);
    // Signals before the sleep, so that the woken test calls the flush while this routine is still
    // running.
    KeSetEvent(&probe->signalled, 0, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    probe->returned = true;
}

TEST_F(RealTimerTest, FlushQueuedDpcsReturnsOnceTheRunningDpcHasReturned)
{
    SignalThenLinger probe;
    KeInitializeTimer(&probe.timer);
    KeInitializeDpc(&probe.dpc, SignalThenLingerDpc, &probe);
    KeInitializeEvent(&probe.signalled, NotificationEvent, FALSE);
    LARGE_INTEGER due;
    due.QuadPart = -10'000;  // 1 ms
    KeSetTimer(&probe.timer, due, &probe.dpc);
    // Without this wait the flush could run before the timer expires, with no DPC to wait for.
    ASSERT_EQ(KeWaitForSingleObject(&probe.signalled, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    KeFlushQueuedDpcs();
    EXPECT_TRUE(probe.returned);
}

TEST_F(RealTimerTest, TimedWaitTimesOutOnTheRealClock)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER shortWait;
    shortWait.QuadPart = -10'000;  // 1 ms
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
}

}  // namespace
