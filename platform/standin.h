// Control side of the stand-in platform, used by the host, the tools and the
// tests (never by the driver): the clock, the deferred-work queues, the
// verifier and its fault injection, and where files and the registry live.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace standin {

// ------------------------------------------------------------------ clock
// Real: time runs by itself; timers fire on a timer thread, which runs their
// DPCs one at a time; work items run on a worker thread.
// Manual: time moves only through AdvanceClock, which fires due timers (their
// DPCs run in the calling thread, at DISPATCH_LEVEL, in due-time order), and
// queued work items run only through RunWorkItems. Delays return at once.
enum class ClockMode { Real, Manual };

// Resets the whole stand-in: clock mode and time (0), queues, verifier hook,
// injection, handles, pool tracking (blocks still live are released). The
// findings not yet taken stay, marked as not taken before the reset, so that a
// reset loses none. Call with nothing of a previous run still live: a system
// thread is given a few seconds to end; one still running then is reported
// (to the hook and stderr, and kept as a finding) and left alone. Queued work
// items and armed timers are dropped. Until the first Reset the stand-in runs
// the manual clock.
void Reset(ClockMode mode);
ClockMode CurrentClockMode();

// Ends one run of a host that keeps the loaded driver and its devices for the
// next (the fuzz harnesses run every input on one camera) and starts the next
// run's bookkeeping as Reset would, leaving live pool blocks, devices and
// buses as they are. Reports what a teardown would find still live (threads,
// work items, open handles, IRPs pending below, armed timers, SRBs
// outstanding) and SRBs written after their completion; then releases the
// completed SRBs kept for that check, sets the manual clock back to 0, stops
// injected failures and forgets the allocation count and sites, the blocks
// and IRPs recently freed and the lock order seen. Call at PASSIVE_LEVEL with
// nothing of the run still live.
void EndRun();

// Current time on the stand-in clock, 100 ns units, starting at 0.
int64_t Now();
// Manual mode only: moves time forward step by step to each timer due within
// the span, in due-time order (equal due times in the order they were set),
// and runs its DPC in the calling thread at DISPATCH_LEVEL; a DPC that re-arms
// its timer within the span fires again in the same call. Call at
// PASSIVE_LEVEL, never from a DPC.
void AdvanceClock(int64_t delta100ns);
// Manual mode only: runs queued work items in the calling thread (at
// PASSIVE_LEVEL) until the queue is empty, including items queued meanwhile.
// Returns how many ran.
size_t RunWorkItems();
size_t PendingWorkItems();
size_t ArmedTimers();

// Real mode: waits until every queued work item has run and no DPC is queued
// or running (armed timers are not waited for). Manual mode: RunWorkItems.
// Call at PASSIVE_LEVEL from a thread that is not a work item.
void DrainDeferredWork();

// --------------------------------------------------------------- verifier
// A violation of the driver rules (completing a request twice, waiting at
// DISPATCH_LEVEL, waiting with a spin lock held, a lock-order cycle, freeing
// unknown memory, leaks, live objects in freed memory, ...). Each is recorded
// with a message that says what and where; tests fail on any.
std::vector<std::string> Violations();
void ClearViolations();
// Called by stand-in components to record one.
void ReportViolation(const std::string& message);
// Optional hook, called for each violation as it is reported (e.g. to abort
// a tool at once), in the reporting thread. Reset removes it.
void SetViolationHook(std::function<void(const std::string&)> hook);

struct LiveAllocation {
    size_t bytes;
    std::string site;  // file:line function of the allocation
    void* address;
};
std::vector<LiveAllocation> LiveAllocations();  // in allocation order
// The same blocks without their sites, in no particular order: cheap enough
// for a host that compares them after every run (the fuzz harnesses' kept
// camera).
struct LiveBlock {
    void* address;
    size_t bytes;
};
std::vector<LiveBlock> LiveBlocks();
uint64_t AllocationsMade();  // successful and failed, since Reset (or EndRun)

// Reports every live pool allocation (IRPs and work items included) as a
// leak, naming its size and site, and returns how many there were.
size_t ReportLeaks();

// Reports what should be gone at the end of a test: system threads still
// running, thread objects still referenced, work items queued or running,
// kernel handles still open. Returns how many were reported. Armed timers are
// not reported here (a timer in freed memory is, by CheckNothingLiveIn).
size_t ReportLiveWork();

// Reports every armed timer, naming where it was set and when it is due,
// and returns how many there were: for a host that has released every
// device, when no timer of the driver may be left to fire.
size_t ReportArmedTimers();

// Reports any timer, DPC, work item, thread or IRP that is still live and
// lies in (or was given a context in) [begin, begin + bytes): called by the
// stream class before it frees a device extension. ExFreePool runs the same
// check on every block it frees. Returns how many were reported.
size_t CheckNothingLiveIn(const void* begin, size_t bytes, const std::string& what);

// Optional hook, called by IoQueueWorkItem with the routine and context an
// item is queued with, in the queuing thread at its IRQL, before the item is
// queued (so before its routine can run): lets a host see what a driver
// hands to its work items. It must not wait or call into the stand-in.
// Reset removes it; an empty function removes it too (a call already under
// way in another thread still finishes).
void SetWorkItemQueuedHook(std::function<void(PIO_WORKITEM_ROUTINE routine, PVOID context)> hook);

// ------------------------------------------------------ fault injection
// Failures apply to ExAllocatePool, IoAllocateIrp, IoAllocateWorkItem,
// IoBuildDeviceIoControlRequest and USBD_CreateConfigurationRequestEx alike.
void FailAllocationNumber(uint64_t n);  // the n-th allocation from now (1-based) fails
void FailAllocationsAtRandom(double rate, uint64_t seed);
void StopFailingAllocations();
uint64_t AllocationFailuresInjected();
// Sites ("file:line function", as in LiveAllocation) at which at least one
// allocation has been attempted since Reset, sorted.
std::vector<std::string> AllocationSites();
// The next n calls of PsCreateSystemThread fail with
// STATUS_INSUFFICIENT_RESOURCES (not counted as allocations).
void FailThreadCreations(uint64_t n);
// The n-th call of KeSaveFloatingPointState from now (1-based) fails with
// STATUS_INSUFFICIENT_RESOURCES, as it may on the target when the save area
// cannot be had.
void FailFloatingPointSave(uint64_t n);
// The processor the stand-in plays lacks the feature (PF_...) until Reset:
// ExIsProcessorFeaturePresent says so, and driver code entering the floating
// point translation units without SSE2 is reported as the invalid-opcode
// fault it would be.
void PlayProcessorWithout(ULONG processorFeature);
// Real clock: the next n work items whose routines return stay running there,
// each holding the reference on its device object, as on a worker thread
// preempted between the routine's last statement and its return, until
// ReleaseWorkItemReturns (or Reset).
void HoldWorkItemReturns(uint64_t n);
size_t WorkItemReturnsHeld();
void ReleaseWorkItemReturns();

// ------------------------------------------------------ files, registry
// "\SystemRoot\NAME" maps to DIR/NAME. Names outside the system root, or with
// path separators or ".." inside it, are refused.
// Starts the file writes and the read failures below afresh.
void SetSystemRoot(const std::string& directory);
std::string SystemRoot();
// The next n reads of an open file (ZwReadFile calls that pass its checks)
// fail with STATUS_IO_DEVICE_ERROR and read nothing, as a disk's read error
// would.
void FailFileReads(uint64_t n);
// The outcome of one file written under the system root (created for
// writing, then closed): stored under its name, or not, and why.
struct FileWrite {
    std::string path;
    bool stored;
    std::string error;  // strerror text when not stored
};
// Every file written since SetSystemRoot, in the order of their closes (or
// of the failed creates). The driver does not look at these outcomes; the
// applications around it report them.
std::vector<FileWrite> FileWrites();
// The registry lives in one file; every change is written atomically
// (temporary file, then rename). An empty path keeps it in memory only.
// A store that cannot be parsed is reported (see RegistryProblems), renamed
// aside with a ".corrupt" suffix and replaced by an empty one.
void SetRegistryStore(const std::string& file);
// What went wrong with the store since SetRegistryStore: it could not be
// used as it was, or a change could not be stored.
std::vector<std::string> RegistryProblems();
// What was put right without losing anything (the left-over temporary file
// of an interrupted update, removed).
std::vector<std::string> RegistryNotices();

}  // namespace standin
