// IO work items on the manual and the real clock.
#include <atomic>

#include "platform/kernel.h"
#include "platform/standin.h"
#include "tests/support/eventually.h"
#include "tests/support/verified_test.h"

namespace {

// Checks that IO work items run in order, at PASSIVE_LEVEL, and only when they should. Each job
// carries its own item and a pointer to the test's list of ids; RunJob records the id and the
// IRQL, queues a follower if there is one, and frees the item. On the manual clock nothing runs
// until RunWorkItems is called, while on the real clock a worker runs the items and the test waits
// with DrainDeferredWork or a held return before it reads the results.
struct Job {
    PIO_WORKITEM item;
    int id;
    std::vector<int>* ran;
    KIRQL irql;
    Job* follower;  // queued by this job's routine
};

// Frees its own work item, as the frame processing does.
VOID RunJob(PDEVICE_OBJECT, PVOID context)
{
    auto* job = static_cast<Job*>(context);
    job->ran->push_back(job->id);
    job->irql = KeGetCurrentIrql();
    // Queued from inside the running routine, so the calls that run or drain the queue must also
    // pick up work added meanwhile.
    if (job->follower) IoQueueWorkItem(job->follower->item, RunJob, DelayedWorkQueue, job->follower);
    IoFreeWorkItem(job->item);
}

class ManualWorkItemTest : public VerifiedTest {};

TEST_F(ManualWorkItemTest, ItemsWaitForRunWorkItemsAndRunInQueueOrder)
{
    DEVICE_OBJECT device{};
    std::vector<int> ran;
    Job jobs[4];
    // The level 0xFF is a placeholder: a job that never ran would fail the PASSIVE_LEVEL check
    // below.
    for (int i = 0; i < 4; ++i) jobs[i] = Job{IoAllocateWorkItem(&device), i, &ran, 0xFF, nullptr};
    jobs[0].follower = &jobs[3];  // queued while the queue runs: runs in the same call
    IoQueueWorkItem(jobs[0].item, RunJob, DelayedWorkQueue, &jobs[0]);
    // The critical queue gets no precedence on the manual clock: job 1 still runs between 0 and 2.
    IoQueueWorkItem(jobs[1].item, RunJob, CriticalWorkQueue, &jobs[1]);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // queuing is allowed from a DPC
    IoQueueWorkItem(jobs[2].item, RunJob, DelayedWorkQueue, &jobs[2]);
    KeLowerIrql(old);
    // Three, not four, because job 3 is queued only when job 0 runs.
    EXPECT_EQ(standin::PendingWorkItems(), 3u);
    EXPECT_TRUE(ran.empty());
    standin::AdvanceClock(1'000'000);
    EXPECT_TRUE(ran.empty()) << "time alone runs no work item";
    EXPECT_EQ(standin::RunWorkItems(), 4u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    for (const Job& job : jobs) EXPECT_EQ(job.irql, PASSIVE_LEVEL);
    EXPECT_EQ(standin::PendingWorkItems(), 0u);
    EXPECT_EQ(standin::RunWorkItems(), 0u);
}

TEST_F(ManualWorkItemTest, TheQueuedHookSeesEachItemBeforeItRunsUntilReset)
{
    std::vector<int> ran, seen;
    standin::SetWorkItemQueuedHook([&](PIO_WORKITEM_ROUTINE routine, PVOID context) {
        EXPECT_EQ(routine, RunJob);
        seen.push_back(static_cast<Job*>(context)->id);
        // Holds because both items are queued before RunWorkItems is called.
        EXPECT_TRUE(ran.empty()) << "the hook runs before the routine";
    });
    Job jobs[2] = {{IoAllocateWorkItem(nullptr), 1, &ran, 0xFF, nullptr},
                   {IoAllocateWorkItem(nullptr), 2, &ran, 0xFF, nullptr}};
    for (Job& job : jobs) IoQueueWorkItem(job.item, RunJob, DelayedWorkQueue, &job);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(standin::RunWorkItems(), 2u);

    standin::Reset(standin::ClockMode::Manual);
    // With the hook still in place this id would appear in seen as 3.
    Job after{IoAllocateWorkItem(nullptr), 3, &ran, 0xFF, nullptr};
    IoQueueWorkItem(after.item, RunJob, DelayedWorkQueue, &after);
    EXPECT_EQ(standin::RunWorkItems(), 1u);
    EXPECT_EQ(seen, (std::vector<int>{1, 2})) << "Reset removes the hook";
}

TEST_F(ManualWorkItemTest, FreeingAQueuedItemIsReportedAndItNeverRuns)
{
    std::vector<int> ran;
    Job job{IoAllocateWorkItem(nullptr), 1, &ran, 0xFF, nullptr};
    IoQueueWorkItem(job.item, RunJob, DelayedWorkQueue, &job);
    IoFreeWorkItem(job.item);
    EXPECT_TRUE(OneViolationMentioning({"IoFreeWorkItem", "still queued"}));
    // The reported free also takes the item out of the queue, so nothing is left to run.
    EXPECT_EQ(standin::RunWorkItems(), 0u);
    EXPECT_TRUE(ran.empty());
}

class RealWorkItemTest : public VerifiedTest {
protected:
    RealWorkItemTest() : VerifiedTest(standin::ClockMode::Real) {}
};

// A held return keeps the item running (its routine has returned) until
// the hold is lifted.
TEST_F(RealWorkItemTest, AHeldReturnKeepsTheItemRunningUntilReleased)
{
    std::vector<int> ran;
    Job job{IoAllocateWorkItem(nullptr), 1, &ran, 0xFF, nullptr};
    // Set before the item is queued; otherwise the worker could return from it before the hold
    // applies.
    standin::HoldWorkItemReturns(1);
    IoQueueWorkItem(job.item, RunJob, DelayedWorkQueue, &job);
    // Once a return is held, the routine has finished, so ran can be read without racing the
    // worker.
    ASSERT_TRUE(support::Eventually([] { return standin::WorkItemReturnsHeld() == 1; }));
    EXPECT_EQ(ran, std::vector<int>{1});
    // Must come before the drain, which waits for running items, and a held item still counts as
    // running.
    standin::ReleaseWorkItemReturns();
    standin::DrainDeferredWork();
    EXPECT_EQ(standin::WorkItemReturnsHeld(), 0u);
}

TEST_F(RealWorkItemTest, WorkerRunsItemsAndDrainWaitsForThem)
{
    std::vector<int> ran;  // one writer at a time: items of one queue run in order on its worker
    Job jobs[3];
    for (int i = 0; i < 3; ++i) jobs[i] = Job{IoAllocateWorkItem(nullptr), i, &ran, 0xFF, nullptr};
    // Job 2 is queued by job 1 on the worker, so the drain has to wait for work that may not exist
    // yet when it is called.
    jobs[1].follower = &jobs[2];
    IoQueueWorkItem(jobs[0].item, RunJob, DelayedWorkQueue, &jobs[0]);
    IoQueueWorkItem(jobs[1].item, RunJob, DelayedWorkQueue, &jobs[1]);
    standin::DrainDeferredWork();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    for (const Job& job : jobs) EXPECT_EQ(job.irql, PASSIVE_LEVEL);
    EXPECT_EQ(standin::PendingWorkItems(), 0u);
}

}  // namespace
