// SIGINT and SIGTERM as a request to stop. The handler only records the
// signal; the capture loop sees it and ends the run in order, so files,
// statistics, settings and the state folder are left as after a normal end
// (every destructor runs). The handler resets itself: a second signal of the
// same kind ends the process at once, for a stop that does not finish. A
// signal that was ignored when the tool started (a background job of a
// non-interactive shell) stays ignored.
#pragma once

#include <csignal>
#include <string>

namespace tools {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();  // puts the previous handlers back
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first signal received, or 0.
    int Received() const;
    // "SIGINT" or "SIGTERM", once one was received.
    std::string ReceivedName() const;
    // The conventional exit status after it: 128 + the signal number.
    int ExitCode() const { return 128 + Received(); }

private:
    struct sigaction previousInterrupt_ {
    }, previousTerminate_{};
};

}  // namespace tools
