// Internals shared by the kernel-service files of the stand-in. Not for the
// driver, the host or the tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/standin.h"

namespace standin::internal {

// Object tags kept in the Magic fields.
constexpr ULONG kEventMagic = 0x544E5645;      // "EVNT"
constexpr ULONG kSemaphoreMagic = 0x414D4553;  // "SEMA"
constexpr ULONG kThreadMagic = 0x44524854;     // "THRD"
constexpr ULONG kTimerMagic = 0x524D4954;      // "TIMR"
constexpr ULONG kDpcMagic = 0x5F435044;        // "DPC_"
constexpr ULONG kIrpMagic = 0x5F505249;        // "IRP_"
constexpr ULONG kWorkItemMagic = 0x4D544957;   // "WITM"
constexpr ULONG kFloatSaveMagic = 0x54414C46;  // "FLAT"

// One lock for the kernel's own state: dispatcher objects, timers, the DPC
// and work queues, system threads and the IRP registry. Never held while
// driver code runs or while a violation is reported.
std::mutex& KernelMutex();

// Each waiter waits on a condition variable of what it waits for, so that a
// change wakes only those who wait for it (as a kernel keeps a wait list per
// object); the worker threads, the timer thread and the end of system threads
// have theirs beside their state. All are used with KernelMutex held. A
// thread waiting on dispatcher objects waits on its own condition variable,
// entered in the wait list of each object for as long as it waits.
void EnterWaitList(const DISPATCHER_HEADER* object, std::condition_variable* waiter);
void LeaveWaitLists(std::condition_variable* waiter);
void WakeWaitersOf(const DISPATCHER_HEADER* object);  // its signal state rose
// DrainDeferredWork's: a work item or DPC ran, or was dequeued.
std::condition_variable& DeferredWorkEnded();

// The UTF-16 units of a counted string (code points past U+FFFF, which a
// Linux WCHAR holds whole, become surrogate pairs). False for a string whose
// fields contradict each other (a driver fault).
bool Utf16Of(const UNICODE_STRING* s, std::u16string& out);

// "file:line function", the file shortened to its last two components.
std::string SiteText(const std::source_location& site);

// Per-thread execution state.
struct HeldLock {
    PKSPIN_LOCK lock;
    KIRQL oldIrql;
    std::source_location site;
};
struct FloatSave {
    PKFLOATING_SAVE save;
    std::source_location site;
};
struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<HeldLock> held;
    std::string role;    // "timer thread", "system thread created at ...", ...
    uint32_t token = 0;  // nonzero owner tag for spin locks
    bool inDpc = false;
    bool inWorkItem = false;
    std::vector<FloatSave> floatSaves;  // innermost last
    int driverCalls = 0;                // driver routines running on this thread
    bool floatEntryReported = false;    // once per outermost driver routine
    // The application's request this thread runs the driver for, in that
    // application's process; null in the system process.
    const char* applicationRequest = nullptr;
};
ThreadState& CurrentThread();
// Names the calling thread for the operating system (at most 15 characters),
// so that a profiler or debugger tells the stand-in's threads apart.
void NameThisThread(const char* name);
// " at file:line function, on <role>": the where of a violation message.
std::string At(const std::source_location& site);

// Reports when the caller holds a spin lock or is at or above DISPATCH_LEVEL:
// for services that may wait.
void CheckMayWait(const char* service, const std::source_location& site);
// Runs at the end of a DPC, work item or system thread: reports (and undoes)
// a raised IRQL or spin locks still held, then sets the thread's IRQL.
void CheckReturnState(const char* what, KIRQL expected);
// Reports when the caller waits inside a saved floating point state.
void CheckNoFloatSave(const char* service, const std::source_location& site);

// Held while the stand-in runs a driver routine on the calling thread (the
// entry, an SRB handler, a DPC, a work item, a system thread): floating
// point code entered meanwhile needs a saved state, and every state the
// routine saved must be restored when it returns (else reported and dropped).
class DriverCall {
public:
    explicit DriverCall(const char* what);
    ~DriverCall();
    DriverCall(const DriverCall&) = delete;
    DriverCall& operator=(const DriverCall&) = delete;

private:
    const char* what_;
    size_t savesAtEntry_;
};

// Held while the stand-in runs a driver routine for a request an
// application made: the stream class passes such requests on in the
// caller's thread, so the routine runs in the application's process.
class ApplicationContext {
public:
    explicit ApplicationContext(const char* request);
    ~ApplicationContext();
    ApplicationContext(const ApplicationContext&) = delete;
    ApplicationContext& operator=(const ApplicationContext&) = delete;

private:
    const char* saved_;
};
// Reports a handle the service makes without OBJ_KERNEL_HANDLE while the
// caller runs in an application's process: it lands in that process's
// handle table, where the application can close it or put another object
// behind it.
void CheckKernelHandle(const char* service, const OBJECT_ATTRIBUTES* attributes, const std::source_location& site);

// Work items queued or running on a device object that does not belong to
// driver: their reference keeps that device, not the driver, loaded.
// Reports each, saying when (a stop or an unload that completed). Kernel
// lock not held.
void ReportUnheldWorkItems(const DRIVER_OBJECT* driver, const std::string& when);
// Real clock: waits (at most the guard) until no work item holds a reference
// on device. Returns how many still do, each described in out.
size_t WaitForWorkItemsOn(PDEVICE_OBJECT device, std::chrono::seconds guard, std::vector<std::string>& out);

// Drops the lock-order edges of a spin lock being (re)initialised.
void ForgetLockOrder(PKSPIN_LOCK lock);

// Pool blocks the other services allocate for their own objects (IRPs, work
// items). AllocationShouldFail (allocation_hook.h) is called separately.
void* AllocateBlock(size_t bytes, const std::source_location& site, const char* kind, ULONG tag = 0);
// Checks that no kernel object is live inside the block, then frees it.
// Reports (naming service and site) and returns false, freeing nothing, when
// p is not a live block of that kind.
bool FreeBlock(void* p, const char* kind, const char* service, const std::source_location& site);
bool IsLiveBlock(const void* p, const char* kind);

bool ManualClock();
void SetManualTime(int64_t time100ns);
// Real mode: the steady_clock moment of a stand-in time.
std::chrono::steady_clock::time_point SteadyAt(int64_t standinTime100ns);

// Collectors for CheckNothingLiveIn; called with KernelMutex held. Timers
// and DPCs found are disarmed and dequeued as they are reported.
struct Range {
    uintptr_t begin;
    uintptr_t end;
    bool Holds(const void* p) const
    {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return a >= begin && a < end;
    }
};
void CollectLiveTimers(const Range& range, const std::string& what, std::vector<std::string>& out);
void CollectLiveWorkItems(const Range& range, const std::string& what, std::vector<std::string>& out);
void CollectLiveThreads(const Range& range, const std::string& what, std::vector<std::string>& out);
void CollectLiveIrps(const Range& range, const std::string& what, std::vector<std::string>& out);

// Pieces of ReportLiveWork; called with KernelMutex held.
void CollectRunningThreads(std::vector<std::string>& out);
void CollectQueuedWork(std::vector<std::string>& out);

// Reset steps, in the order Reset calls them.
void StopServiceThreads();  // the timer thread, which runs the DPCs
void StopWorkers();
void FinishSystemThreads();  // reports and waits for threads still running
void ResetTimers();
void ResetWorkItems();
void ResetThreads();
void ResetIrps();
void ResetPool();
void ResetLocks();
void ResetHandles();
void ResetFloatingPoint();  // the processor's features and the failing saves
// Keeps the findings not yet taken, each marked with kUntakenPrefix.
void ResetVerifier();
constexpr const char* kUntakenPrefix = "not taken before standin::Reset: ";
void StartClock(ClockMode mode);
void StartServiceThreads();  // real mode
void StartWorkers();         // real mode

// EndRun steps.
void CollectPendingIrps(std::vector<std::string>& out);  // with KernelMutex held
void EndStreamClassRun();  // reports outstanding SRBs, checks and releases the completed ones
void ForgetFreedIrps();
void StartPoolRun();  // counters, sites, injection and freed blocks; live blocks stay

// Real mode: whether DPCs are queued or running (for DrainDeferredWork);
// called with KernelMutex held.
bool DpcsIdle();
bool WorkItemsIdle();

}  // namespace standin::internal
