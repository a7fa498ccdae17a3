#include "tools/bayercam/stop_signals.h"

#include <atomic>

namespace tools {

namespace {

// Any thread may take the signal, so the capture loop reads it through an
// atomic; a lock-free one may be written from a handler.
std::atomic<int> received = 0;
static_assert(std::atomic<int>::is_always_lock_free);

void RecordSignal(int signal)
{
    int none = 0;
    received.compare_exchange_strong(none, signal);
}

void Install(int signal, struct sigaction* previous)
{
    sigaction(signal, nullptr, previous);
    if (previous->sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = RecordSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(signal, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals()
{
    received = 0;
    Install(SIGINT, &previousInterrupt_);
    Install(SIGTERM, &previousTerminate_);
}

StopSignals::~StopSignals()
{
    sigaction(SIGINT, &previousInterrupt_, nullptr);
    sigaction(SIGTERM, &previousTerminate_, nullptr);
}

int StopSignals::Received() const
{
    return received;
}

std::string StopSignals::ReceivedName() const
{
    return received == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace tools
