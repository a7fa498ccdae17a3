#include "tools/bayercam/stop_signals.h"

namespace tools {

namespace {

volatile std::sig_atomic_t received = 0;

void RecordSignal(int signal) {
    if (received == 0) received = signal;
}

void Install(int signal, struct sigaction* previous) {
    sigaction(signal, nullptr, previous);
    if (previous->sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = RecordSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(signal, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals() {
    received = 0;
    Install(SIGINT, &previousInterrupt_);
    Install(SIGTERM, &previousTerminate_);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &previousInterrupt_, nullptr);
    sigaction(SIGTERM, &previousTerminate_, nullptr);
}

int StopSignals::Received() const { return received; }

std::string StopSignals::ReceivedName() const {
    switch (received) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "signal " + std::to_string(received);
    }
}

}  // namespace tools
