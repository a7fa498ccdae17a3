// System threads, thread objects and object references.
//
// A thread object is reference counted: one reference for the handle, one
// for the running thread, one per ObReferenceObjectByHandle. It is signalled
// when the thread ends and deleted with its last reference, so it stays
// valid for a waiter that referenced it after ZwClose of the handle.
#include <cstdio>
#include <list>
#include <sstream>
#include <thread>

#include "platform/handle_table.h"
#include "platform/kernel_internal.h"

namespace standin::internal {
namespace {

struct ThreadObject {
    DISPATCHER_HEADER Header;  // first: waits see a dispatcher object
    int references;
    PKSTART_ROUTINE start;
    PVOID context;
    std::source_location site;  // of PsCreateSystemThread
    bool running;
    uint32_t runnerToken;
};

struct OsThread {
    std::thread thread;
    bool done = false;      // the trampoline has finished with the kernel state
    bool detached = false;  // given up on at Reset
};

struct Threads {
    std::list<ThreadObject*> objects;  // every thread object not yet deleted
    std::list<OsThread> os;
    uint64_t failCreations = 0;
    std::condition_variable ended;  // FinishSystemThreads': a system thread ended
};

Threads& TheThreads()
{
    static Threads* threads = new Threads;
    return *threads;
}

// Thrown by PsTerminateSystemThread, caught by the trampoline only.
struct ThreadTermination {
    NTSTATUS status;
};

std::string Pointer(const void* p)
{
    std::ostringstream s;
    s << p;
    return s.str();
}

std::string Describe(const ThreadObject* object)
{
    return "system thread created at " + SiteText(object->site) + " (context " + Pointer(object->context) + ")";
}

// Kernel lock held.
void Release(ThreadObject* object)
{
    if (--object->references > 0) return;
    TheThreads().objects.remove(object);
    delete object;
}

// Kernel lock held. Moves finished OS threads out for joining.
std::vector<std::thread> TakeFinished()
{
    std::vector<std::thread> finished;
    auto& os = TheThreads().os;
    for (auto it = os.begin(); it != os.end();) {
        if (it->done && !it->detached) {
            finished.push_back(std::move(it->thread));
            it = os.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

void JoinAll(std::vector<std::thread>& threads)
{
    for (std::thread& t : threads) t.join();
}

void CloseThreadHandle(void* object)
{
    std::lock_guard<std::mutex> lock(KernelMutex());
    Release(static_cast<ThreadObject*>(object));
}

void Trampoline(ThreadObject* object, OsThread* slot)
{
    ThreadState& t = CurrentThread();
    t.irql = PASSIVE_LEVEL;
    t.role = "system thread created at " + SiteText(object->site);
    NameThisThread("system-thread");
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        object->runnerToken = t.token;
    }
    try {
        DriverCall running("system thread");
        object->start(object->context);
    } catch (const ThreadTermination&) {
    }
    CheckReturnState("system thread", PASSIVE_LEVEL);
    std::lock_guard<std::mutex> lock(KernelMutex());
    object->Header.SignalState = 1;
    object->running = false;
    slot->done = true;
    WakeWaitersOf(&object->Header);
    TheThreads().ended.notify_all();
    Release(object);
}

}  // namespace

void FinishSystemThreads()
{
    Threads& threads = TheThreads();
    std::vector<std::string> running;
    std::vector<std::thread> finished;
    {
        std::unique_lock<std::mutex> lock(KernelMutex());
        auto anyRunning = [&] {
            for (ThreadObject* object : threads.objects)
                if (object->running) return true;
            return false;
        };
        // A thread that was just told to stop gets a grace period to end.
        threads.ended.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                   [&] { return !anyRunning(); });
        for (ThreadObject* object : threads.objects)
            if (object->running) running.push_back(Describe(object) + " still running at standin::Reset");
        for (OsThread& os : threads.os)
            if (!os.done && !os.detached) {
                // Left alone for good: it keeps its object and its slot.
                os.thread.detach();
                os.detached = true;
            }
        finished = TakeFinished();
    }
    JoinAll(finished);
    for (const std::string& message : running) {
        std::fprintf(stderr, "stand-in violation: %s\n", message.c_str());
        ReportViolation(message);
    }
}

void ResetThreads()
{
    Threads& threads = TheThreads();
    std::lock_guard<std::mutex> lock(KernelMutex());
    // Objects of ended threads go; those of threads given up on stay with
    // their thread.
    for (auto it = threads.objects.begin(); it != threads.objects.end();) {
        if (!(*it)->running) {
            delete *it;
            it = threads.objects.erase(it);
        } else {
            ++it;
        }
    }
    threads.failCreations = 0;
}

void CollectRunningThreads(std::vector<std::string>& out)
{
    for (ThreadObject* object : TheThreads().objects) {
        if (object->running)
            out.push_back(Describe(object) + " is still running");
        else
            out.push_back("thread object of the " + Describe(object) + " is still referenced " +
                          std::to_string(object->references) + " time(s) (missing ObDereferenceObject or ZwClose)");
    }
}

void CollectLiveThreads(const Range& range, const std::string& what, std::vector<std::string>& out)
{
    for (ThreadObject* object : TheThreads().objects)
        if (object->running && object->runnerToken != CurrentThread().token && range.Holds(object->context))
            out.push_back(what + ": " + Describe(object) + " is still running with its context in it");
}

}  // namespace standin::internal

namespace standin {

void FailThreadCreations(uint64_t n)
{
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    internal::TheThreads().failCreations = n;
}

}  // namespace standin

using namespace standin::internal;

// The one object type the stand-in hands out references of by handle.
struct OBJECT_TYPE {
    const char* Name;
};
namespace {
OBJECT_TYPE threadType{"Thread"};
POBJECT_TYPE threadTypePointer = &threadType;
}  // namespace
POBJECT_TYPE* PsThreadType = &threadTypePointer;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, HANDLE process,
                              CLIENT_ID* clientId, PKSTART_ROUTINE start, PVOID context, std::source_location site)
{
    (void)access;
    (void)process;
    (void)clientId;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        standin::ReportViolation("PsCreateSystemThread at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    CheckKernelHandle("PsCreateSystemThread", attributes, site);
    *threadHandle = nullptr;
    Threads& threads = TheThreads();
    std::vector<std::thread> finished;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        finished = TakeFinished();
        if (threads.failCreations > 0) {
            --threads.failCreations;
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    JoinAll(finished);
    if (!NT_SUCCESS(status)) return status;

    auto* object = new ThreadObject{};
    object->Header.Type = DispatcherThread;
    object->Header.SignalState = 0;
    object->Header.Magic = kThreadMagic;
    object->references = 2;  // the handle and the running thread
    object->start = start;
    object->context = context;
    object->site = site;
    object->running = true;
    HANDLE handle = standin::InsertHandle(object, CloseThreadHandle);
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        threads.objects.push_back(object);
        threads.os.emplace_back();
        OsThread& slot = threads.os.back();
        slot.thread = std::thread(Trampoline, object, &slot);
    }
    *threadHandle = handle;
    return STATUS_SUCCESS;
}

VOID PsTerminateSystemThread(NTSTATUS status)
{
    if (CurrentThread().role.rfind("system thread", 0) != 0)
        standin::ReportViolation("PsTerminateSystemThread outside a system thread, on " + CurrentThread().role);
    throw ThreadTermination{status};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE objectType, KPROCESSOR_MODE mode,
                                   PVOID* object, PVOID handleInformation)
{
    (void)access;
    (void)mode;
    (void)handleInformation;
    if (objectType == nullptr)
        standin::ReportViolation("ObReferenceObjectByHandle of handle " + Pointer(handle) +
                                 " without an object type: whatever object the handle names is taken, on " +
                                 CurrentThread().role);
    else if (objectType != *PsThreadType) {
        *object = nullptr;
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        if (auto* thread = static_cast<ThreadObject*>(standin::LookupHandle(handle, CloseThreadHandle))) {
            ++thread->references;
            *object = thread;
            return STATUS_SUCCESS;
        }
    }
    *object = nullptr;
    standin::ReportViolation("ObReferenceObjectByHandle of handle " + Pointer(handle) +
                             ", which is not an open thread handle, on " + CurrentThread().role);
    return STATUS_INVALID_HANDLE;
}

VOID ObDereferenceObject(PVOID object, std::source_location site)
{
    std::vector<std::thread> finished;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        for (ThreadObject* thread : TheThreads().objects)
            if (thread == object) {
                Release(thread);
                found = true;
                break;
            }
        // A driver lets go of a thread after waiting for its end: join the
        // threads that have ended, so none outlives its owner unjoined.
        if (found) finished = TakeFinished();
    }
    JoinAll(finished);
    if (found) return;
    standin::ReportViolation("ObDereferenceObject of " + Pointer(object) + ", which is not a referenced object" +
                             At(site));
}

NTSTATUS ZwClose(HANDLE handle, std::source_location site)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        standin::ReportViolation("ZwClose at IRQL " + std::to_string(KeGetCurrentIrql()) + At(site));
    if (!standin::CloseHandle(handle)) {
        standin::ReportViolation("ZwClose of handle " + Pointer(handle) + ", which is not open" + At(site));
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}
