// IO work items. Real mode: one worker thread per queue type (critical,
// delayed) runs items in queue order at PASSIVE_LEVEL. Manual mode: items
// wait in the queue until RunWorkItems. Nothing of an item is touched after
// its routine returns: the routine may free it.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/allocation_hook.h"
#include "platform/kernel_internal.h"

struct IO_WORKITEM {
    ULONG Magic;
    PDEVICE_OBJECT Device;
    const DRIVER_OBJECT* DeviceDriver;  // the driver the device object belongs to, as queued
    bool Queued;                        // under the kernel lock
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    WORK_QUEUE_TYPE Queue;
    std::source_location AllocationSite;
    // Holds the allocation site until the item is first queued.
    std::source_location QueueSite;
};

namespace standin::internal {
namespace {

constexpr const char* kKind = "work item";

// A running item holds its device object until its routine has returned.
struct Running {
    PVOID context;
    std::source_location allocationSite;
    uint32_t runnerToken;
    PDEVICE_OBJECT device;
    const DRIVER_OBJECT* deviceDriver;
};

struct WorkItems {
    std::deque<PIO_WORKITEM> queue;
    std::vector<Running> running;
    bool stopping = false;
    std::thread workers[2];
    std::condition_variable queued[2];  // per worker: an item of its queue queued, or stop
    // HoldWorkItemReturns: returns still to hold, those held, and the
    // release count they wait to change.
    uint64_t returnsToHold = 0;
    size_t returnsHeld = 0;
    uint64_t releases = 0;
    std::condition_variable returnsReleased;
    // Its own lock: the hook runs without the kernel lock held.
    std::mutex hookMutex;
    // Shared, so that IoQueueWorkItem can copy the pointer and call the hook without hookMutex;
    // replacing the hook meanwhile does not destroy the function being run.
    std::shared_ptr<const std::function<void(PIO_WORKITEM_ROUTINE, PVOID)>> queuedHook;
};

WorkItems& TheWorkItems()
{
    static WorkItems* items = new WorkItems;
    return *items;
}

std::string Pointer(const void* p)
{
    std::ostringstream s;
    s << p;
    return s.str();
}

std::string Describe(const IO_WORKITEM* item)
{
    return "work item allocated at " + SiteText(item->AllocationSite) + ", queued at " + SiteText(item->QueueSite) +
           " (context " + Pointer(item->Context) + ")";
}

// Takes the oldest queued item (of the given queue, or any), kernel lock
// held, and runs it with the lock released. Returns false when none.
bool RunOne(std::unique_lock<std::mutex>& lock, const WORK_QUEUE_TYPE* onlyQueue)
{
    WorkItems& items = TheWorkItems();
    auto it = items.queue.begin();
    while (it != items.queue.end() && onlyQueue != nullptr && (*it)->Queue != *onlyQueue) ++it;
    if (it == items.queue.end()) return false;
    PIO_WORKITEM item = *it;
    items.queue.erase(it);
    item->Queued = false;
    PIO_WORKITEM_ROUTINE routine = item->Routine;
    PDEVICE_OBJECT device = item->Device;
    PVOID context = item->Context;
    ThreadState& t = CurrentThread();
    items.running.push_back(Running{context, item->AllocationSite, t.token, device, item->DeviceDriver});
    std::string role = "work item allocated at " + SiteText(item->AllocationSite);
    lock.unlock();

    std::string savedRole = t.role;
    KIRQL savedIrql = t.irql;
    t.role = role;
    t.irql = PASSIVE_LEVEL;
    t.inWorkItem = true;
    {
        DriverCall running("work item");
        routine(device, context);
    }
    CheckReturnState("work item", PASSIVE_LEVEL);
    t.inWorkItem = false;
    t.role = savedRole;
    t.irql = savedIrql;

    lock.lock();
    if (items.returnsToHold > 0 && !ManualClock()) {
        --items.returnsToHold;
        ++items.returnsHeld;
        const uint64_t releases = items.releases;
        items.returnsReleased.wait(lock, [&] { return items.releases != releases; });
        --items.returnsHeld;
    }
    for (auto r = items.running.begin(); r != items.running.end(); ++r)
        if (r->runnerToken == t.token) {
            items.running.erase(r);
            break;
        }
    DeferredWorkEnded().notify_all();
    return true;
}

void WorkerMain(WORK_QUEUE_TYPE queue)
{
    CurrentThread().role = queue == CriticalWorkQueue ? "critical worker thread" : "delayed worker thread";
    NameThisThread(queue == CriticalWorkQueue ? "critical-worker" : "delayed-worker");
    WorkItems& items = TheWorkItems();
    std::unique_lock<std::mutex> lock(KernelMutex());
    while (!items.stopping)
        if (!RunOne(lock, &queue)) items.queued[queue].wait(lock);
}

}  // namespace

void StartWorkers()
{
    WorkItems& items = TheWorkItems();
    std::lock_guard<std::mutex> lock(KernelMutex());
    items.stopping = false;
    items.workers[0] = std::thread(WorkerMain, CriticalWorkQueue);
    items.workers[1] = std::thread(WorkerMain, DelayedWorkQueue);
}

void StopWorkers()
{
    WorkItems& items = TheWorkItems();
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        items.stopping = true;
        for (std::condition_variable& queued : items.queued) queued.notify_all();
        items.returnsToHold = 0;
        ++items.releases;
        items.returnsReleased.notify_all();
    }
    for (std::thread& worker : items.workers)
        if (worker.joinable()) worker.join();
}

void ResetWorkItems()
{
    WorkItems& items = TheWorkItems();
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        // The items themselves are pool blocks, released by ResetPool.
        items.queue.clear();
        items.running.clear();
    }
    std::lock_guard<std::mutex> lock(items.hookMutex);
    items.queuedHook.reset();
}

bool WorkItemsIdle()
{
    WorkItems& items = TheWorkItems();
    return items.queue.empty() && items.running.empty();
}

void CollectQueuedWork(std::vector<std::string>& out)
{
    WorkItems& items = TheWorkItems();
    for (PIO_WORKITEM item : items.queue) out.push_back(Describe(item) + " is still queued");
    for (const Running& r : items.running)
        out.push_back("work item allocated at " + SiteText(r.allocationSite) + " (context " + Pointer(r.context) +
                      ") is still running");
}

void CollectLiveWorkItems(const Range& range, const std::string& what, std::vector<std::string>& out)
{
    WorkItems& items = TheWorkItems();
    for (PIO_WORKITEM item : items.queue)
        if (range.Holds(item->Context) || range.Holds(item->Device))
            out.push_back(what + ": " + Describe(item) + " is still queued with its context or device in it");
    for (const Running& r : items.running)
        if (r.runnerToken != CurrentThread().token && range.Holds(r.context))
            out.push_back(what + ": work item allocated at " + SiteText(r.allocationSite) +
                          " is still running with its context in it");
}

void ReportUnheldWorkItems(const DRIVER_OBJECT* driver, const std::string& when)
{
    WorkItems& items = TheWorkItems();
    std::vector<std::string> found;
    const std::string unheld =
        " on a device object of another driver: its reference keeps that device, not this "
        "driver, and nothing keeps the driver loaded under the routine";
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        for (PIO_WORKITEM item : items.queue)
            if (item->DeviceDriver != driver)
                found.push_back(when + " while a " + Describe(item) + " is queued" + unheld);
        for (const Running& r : items.running)
            if (r.deviceDriver != driver)
                found.push_back(when + " while a work item allocated at " + SiteText(r.allocationSite) + " is running" +
                                unheld);
    }
    for (const std::string& message : found) ReportViolation(message);
}

size_t WaitForWorkItemsOn(PDEVICE_OBJECT device, std::chrono::seconds guard, std::vector<std::string>& out)
{
    WorkItems& items = TheWorkItems();
    auto holding = [&] {
        std::vector<std::string> found;
        for (PIO_WORKITEM item : items.queue)
            if (item->Device == device) found.push_back(Describe(item) + " is still queued");
        for (const Running& r : items.running)
            if (r.device == device)
                found.push_back("work item allocated at " + SiteText(r.allocationSite) + " is still running");
        return found;
    };
    std::unique_lock<std::mutex> lock(KernelMutex());
    if (!ManualClock()) DeferredWorkEnded().wait_for(lock, guard, [&] { return holding().empty(); });
    std::vector<std::string> found = holding();
    out.insert(out.end(), found.begin(), found.end());
    return found.size();
}

}  // namespace standin::internal

namespace standin {

using namespace internal;

void HoldWorkItemReturns(uint64_t n)
{
    std::lock_guard<std::mutex> lock(KernelMutex());
    TheWorkItems().returnsToHold = n;
}

size_t WorkItemReturnsHeld()
{
    std::lock_guard<std::mutex> lock(KernelMutex());
    return TheWorkItems().returnsHeld;
}

void ReleaseWorkItemReturns()
{
    WorkItems& items = TheWorkItems();
    std::lock_guard<std::mutex> lock(KernelMutex());
    items.returnsToHold = 0;
    ++items.releases;
    items.returnsReleased.notify_all();
}

size_t RunWorkItems()
{
    ThreadState& t = CurrentThread();
    if (!ManualClock()) {
        ReportViolation("standin::RunWorkItems with the real clock, on " + t.role);
        return 0;
    }
    if (t.irql != PASSIVE_LEVEL || t.inDpc || t.inWorkItem || !t.held.empty()) {
        ReportViolation("standin::RunWorkItems from a DPC, a work item or above PASSIVE_LEVEL, on " + t.role);
        return 0;
    }
    size_t ran = 0;
    std::unique_lock<std::mutex> lock(KernelMutex());
    while (RunOne(lock, nullptr)) ++ran;
    return ran;
}

void SetWorkItemQueuedHook(std::function<void(PIO_WORKITEM_ROUTINE routine, PVOID context)> hook)
{
    WorkItems& items = TheWorkItems();
    std::lock_guard<std::mutex> lock(items.hookMutex);
    if (hook)
        items.queuedHook = std::make_shared<const std::function<void(PIO_WORKITEM_ROUTINE, PVOID)>>(std::move(hook));
    else
        items.queuedHook.reset();
}

size_t PendingWorkItems()
{
    std::lock_guard<std::mutex> lock(KernelMutex());
    return TheWorkItems().queue.size();
}

void DrainDeferredWork()
{
    ThreadState& t = CurrentThread();
    if (t.irql != PASSIVE_LEVEL || t.inDpc || t.inWorkItem || !t.held.empty()) {
        ReportViolation("standin::DrainDeferredWork from a DPC, a work item or above PASSIVE_LEVEL, on " + t.role);
        return;
    }
    if (ManualClock()) {
        RunWorkItems();
        return;
    }
    std::unique_lock<std::mutex> lock(KernelMutex());
    DeferredWorkEnded().wait(lock, [] { return WorkItemsIdle() && DpcsIdle(); });
}

}  // namespace standin

using namespace standin::internal;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device, std::source_location site)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        standin::ReportViolation("IoAllocateWorkItem at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    if (standin::AllocationShouldFail(site)) return nullptr;
    void* block = AllocateBlock(sizeof(IO_WORKITEM), site, kKind);
    if (block == nullptr) return nullptr;
    auto* item =
        new (block) IO_WORKITEM{kWorkItemMagic, device, nullptr, false, nullptr, nullptr, DelayedWorkQueue, site, site};
    return item;
}

VOID IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue, PVOID context,
                     std::source_location site)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        standin::ReportViolation("IoQueueWorkItem at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    if (item == nullptr || !IsLiveBlock(item, kKind)) {
        standin::ReportViolation("IoQueueWorkItem of " + Pointer(item) + ", which is not a live work item" + At(site));
        return;
    }
    WorkItems& items = TheWorkItems();
    std::shared_ptr<const std::function<void(PIO_WORKITEM_ROUTINE, PVOID)>> hook;
    {
        std::lock_guard<std::mutex> hookLock(items.hookMutex);
        hook = items.queuedHook;
    }
    if (hook) (*hook)(routine, context);
    std::unique_lock<std::mutex> lock(KernelMutex());
    if (item->Queued) {
        std::string message = "IoQueueWorkItem of a " + Describe(item) + " that is already queued" + At(site);
        lock.unlock();
        standin::ReportViolation(message);
        return;
    }
    item->DeviceDriver = item->Device != nullptr ? item->Device->DriverObject : nullptr;
    item->Routine = routine;
    item->Context = context;
    item->Queue = queue == CriticalWorkQueue ? CriticalWorkQueue : DelayedWorkQueue;
    item->QueueSite = site;
    item->Queued = true;
    items.queue.push_back(item);
    items.queued[item->Queue].notify_one();
}

VOID IoFreeWorkItem(PIO_WORKITEM item, std::source_location site)
{
    if (item != nullptr && IsLiveBlock(item, kKind)) {
        std::string message;
        {
            std::lock_guard<std::mutex> lock(KernelMutex());
            if (item->Queued) {
                message = "IoFreeWorkItem of a " + Describe(item) + " that is still queued (its routine never runs)";
                auto& queue = TheWorkItems().queue;
                for (auto it = queue.begin(); it != queue.end(); ++it)
                    if (*it == item) {
                        queue.erase(it);
                        break;
                    }
                item->Queued = false;
                DeferredWorkEnded().notify_all();
            }
            item->Magic = 0;
        }
        if (!message.empty()) standin::ReportViolation(message + At(site));
    }
    FreeBlock(item, kKind, "IoFreeWorkItem", site);
}
