// The graph's master clock and StreamClassQueryMasterClockSync, which maps a
// clock handle back to its clock. The query runs in the driver's DPC at
// DISPATCH_LEVEL: it takes a std::mutex (not a kernel wait) and allocates
// nothing.

#include <map>
#include <mutex>
#include <string>

#include "platform/standin.h"
#include "platform/stream_class.h"
#include "platform/stream_class_host.h"

namespace standin {
namespace {

struct ClockTimes {
    HANDLE handle = nullptr;
    int64_t origin = 0;       // stand-in time at creation
    int64_t pausedTotal = 0;  // time spent paused, before the current pause
    int64_t pausedAt = 0;
    bool paused = false;

    int64_t StreamTimeLocked() const { return (paused ? pausedAt : Now()) - origin - pausedTotal; }
};

struct ClockRegistry {
    std::mutex mutex;
    std::map<HANDLE, ClockTimes*> clocks;
    uintptr_t nextHandle = 0x4C430010;  // arbitrary, never null, never reused
};

ClockRegistry& Registry()
{
    static ClockRegistry* registry = new ClockRegistry;  // outlives every clock
    return *registry;
}

}  // namespace

struct MasterClock::State : ClockTimes {
    State()
    {
        ClockRegistry& registry = Registry();
        std::lock_guard lock(registry.mutex);
        handle = reinterpret_cast<HANDLE>(registry.nextHandle);
        registry.nextHandle += 0x10;
        origin = Now();
        registry.clocks.emplace(handle, this);
    }
    ~State()
    {
        ClockRegistry& registry = Registry();
        std::lock_guard lock(registry.mutex);
        registry.clocks.erase(handle);
    }
};

MasterClock::MasterClock() : state_(std::make_shared<State>()) {}

int64_t MasterClock::StreamTime() const
{
    std::lock_guard lock(Registry().mutex);
    return state_->StreamTimeLocked();
}

void MasterClock::Pause()
{
    std::lock_guard lock(Registry().mutex);
    if (state_->paused) return;
    state_->pausedAt = Now();
    state_->paused = true;
}

void MasterClock::Resume()
{
    std::lock_guard lock(Registry().mutex);
    if (!state_->paused) return;
    state_->pausedTotal += Now() - state_->pausedAt;
    state_->paused = false;
}

HANDLE MasterClock::Handle()
{
    return state_->handle;
}

}  // namespace standin

VOID StreamClassQueryMasterClockSync(HANDLE masterClock, PHW_TIME_CONTEXT timeContext)
{
    if (!timeContext) {
        standin::ReportViolation("stream class: StreamClassQueryMasterClockSync without a time context");
        return;
    }
    const char* problem = nullptr;
    {
        standin::ClockRegistry& registry = standin::Registry();
        std::lock_guard lock(registry.mutex);
        auto found = registry.clocks.find(masterClock);
        timeContext->Time = 0;
        timeContext->SystemTime = standin::Now();
        if (found == registry.clocks.end())
            problem = "StreamClassQueryMasterClockSync with an unknown master clock handle";
        else if (timeContext->Function != TIME_GET_STREAM_TIME)
            problem = "StreamClassQueryMasterClockSync with a function other than TIME_GET_STREAM_TIME";
        else
            timeContext->Time = found->second->StreamTimeLocked();
    }
    if (problem) standin::ReportViolation(std::string("stream class: ") + problem);
}
