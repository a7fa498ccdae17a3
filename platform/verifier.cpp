// Verifier bookkeeping: the violation list, the hook, per-thread execution
// state and the checks for objects still live in memory about to be freed.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <tuple>

#include "platform/handle_table.h"
#include "platform/kernel_internal.h"

namespace standin::internal {

std::mutex& KernelMutex()
{
    static std::mutex* m = new std::mutex;  // never destroyed: threads may outlive statics
    return *m;
}

namespace {

// One waiter on one object; a thread that waits for several objects has an entry for each, all
// with the same waiter.
struct WaitEntry {
    const DISPATCHER_HEADER* object;
    std::condition_variable* waiter;
};
// Few threads wait at once: a short list scanned whole beats a map.
std::vector<WaitEntry>& WaitLists()
{
    static std::vector<WaitEntry>* lists = new std::vector<WaitEntry>;
    return *lists;
}

}  // namespace

// Neither this nor the two functions below takes a lock, so their callers must hold a common one.
void EnterWaitList(const DISPATCHER_HEADER* object, std::condition_variable* waiter)
{
    WaitLists().push_back(WaitEntry{object, waiter});
}

// Removes the waiter from every object at once, whichever of them ended the wait.
void LeaveWaitLists(std::condition_variable* waiter)
{
    std::vector<WaitEntry>& lists = WaitLists();
    std::erase_if(lists, [&](const WaitEntry& e) { return e.waiter == waiter; });
}

// Every waiter of the object is notified and its entry stays until LeaveWaitLists, so a woken
// thread has to check the object again: another may have been quicker.
void WakeWaitersOf(const DISPATCHER_HEADER* object)
{
    for (const WaitEntry& e : WaitLists())
        if (e.object == object) e.waiter->notify_one();
}

std::condition_variable& DeferredWorkEnded()
{
    static std::condition_variable* cv = new std::condition_variable;  // threads may outlive statics
    return *cv;
}

namespace {

std::mutex& ViolationMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<std::string>& ViolationList()
{
    static std::vector<std::string>* v = new std::vector<std::string>;
    return *v;
}
std::function<void(const std::string&)>& Hook()
{
    static std::function<void(const std::string&)>* h = new std::function<void(const std::string&)>;
    return *h;
}

std::string ShortFunctionName(const char* full)
{
    // "NTSTATUS AdapterInitialize(CameraExtension*, ...)" -> "AdapterInitialize"
    std::string s = full;
    // The parameters go first, since they contain spaces that the search for the last space would
    // hit. "bool {anonymous}::Matches(const T&, long)" becomes "bool {anonymous}::Matches", then
    // "{anonymous}::Matches", then "Matches".
    size_t paren = s.find('(');
    if (paren != std::string::npos) s.resize(paren);
    size_t space = s.rfind(' ');
    if (space != std::string::npos) s.erase(0, space + 1);
    const std::string anonymous = "{anonymous}::";
    if (s.rfind(anonymous, 0) == 0) s.erase(0, anonymous.size());
    return s;
}

}  // namespace

std::string SiteText(const std::source_location& site)
{
    // Made for every DPC and work item run (their thread's role), from the
    // same few sites: each site's text is made once.
    using Key = std::tuple<const char*, uint_least32_t, const char*>;
    static std::mutex* const mutex = new std::mutex;
    static std::map<Key, std::string>* const texts = new std::map<Key, std::string>;
    // The strings are compared by address, not by text. Equal names at two addresses merely get
    // two entries.
    const Key key{site.file_name(), site.line(), site.function_name()};
    std::lock_guard<std::mutex> lock(*mutex);
    auto [at, added] = texts->try_emplace(key);
    if (added) {
        std::string file = site.file_name();
        // Keeps the last directory and the file name: "/src/platform/usbd.cpp" becomes
        // "platform/usbd.cpp". A path with one slash stays whole, and the test for last > 0 keeps
        // last - 1 from wrapping.
        size_t last = file.rfind('/');
        if (last != std::string::npos && last > 0) {
            size_t before = file.rfind('/', last - 1);
            if (before != std::string::npos) file.erase(0, before + 1);
        }
        at->second = file + ":" + std::to_string(site.line()) + " " + ShortFunctionName(site.function_name());
    }
    return at->second;
}

// Each thread gets its state at its first call here, with tokens counting up from 1 and a role
// such as "thread 1". The reference is valid only while that thread lives.
ThreadState& CurrentThread()
{
    static std::atomic<uint32_t> nextToken{1};
    thread_local ThreadState state = [] {
        ThreadState s;
        s.token = nextToken.fetch_add(1);
        s.role = "thread " + std::to_string(s.token);
        return s;
    }();
    return state;
}

void NameThisThread(const char* name)
{
    // Linux takes at most 15 characters; a longer name is refused and the thread keeps its old
    // one. The role used in messages is not changed.
    pthread_setname_np(pthread_self(), name);
}

std::string At(const std::source_location& site)
{
    return " at " + SiteText(site) + ", on " + CurrentThread().role;
}

void ResetVerifier()
{
    std::lock_guard<std::mutex> lock(ViolationMutex());
    // A finding nobody took is kept, so that a reset in the middle of a run
    // cannot make it disappear.
    for (std::string& finding : ViolationList())
        if (finding.rfind(kUntakenPrefix, 0) != 0) finding = kUntakenPrefix + finding;
    Hook() = nullptr;
}

}  // namespace standin::internal

namespace standin {

using namespace internal;

std::vector<std::string> Violations()
{
    std::lock_guard<std::mutex> lock(ViolationMutex());
    return ViolationList();
}

void ClearViolations()
{
    std::lock_guard<std::mutex> lock(ViolationMutex());
    ViolationList().clear();
}

void ReportViolation(const std::string& message)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(ViolationMutex());
        ViolationList().push_back(message);
        // The hook is copied under the lock and called after it is released, so it may itself call
        // Violations or SetViolationHook without deadlock. A hook being replaced on another thread
        // can therefore still run once after SetViolationHook has returned.
        hook = Hook();
    }
    if (hook) hook(message);
}

void SetViolationHook(std::function<void(const std::string&)> hook)
{
    std::lock_guard<std::mutex> lock(ViolationMutex());
    Hook() = std::move(hook);
}

size_t CheckNothingLiveIn(const void* begin, size_t bytes, const std::string& what)
{
    Range range{reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(begin) + bytes};
    std::vector<std::string> found;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        CollectLiveTimers(range, what, found);
        CollectLiveWorkItems(range, what, found);
        CollectLiveThreads(range, what, found);
        CollectLiveIrps(range, what, found);
    }
    // Reported only after KernelMutex is released, so the hook does not run with that lock held.
    for (const std::string& message : found) ReportViolation(message);
    return found.size();
}

size_t ReportLiveWork()
{
    std::vector<std::string> found;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        CollectRunningThreads(found);
        CollectQueuedWork(found);
    }
    // All open handles share one message: three of them add one to the returned count, not three.
    if (size_t handles = LiveHandles())
        found.push_back(std::to_string(handles) + " kernel handle(s) still open (missing ZwClose)");
    for (const std::string& message : found) ReportViolation(message);
    return found.size();
}

}  // namespace standin
