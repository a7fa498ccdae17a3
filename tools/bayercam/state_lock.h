// One camera has one driver: a process that brings the driver up holds its
// state folder exclusively, so that two processes never load and save the
// same settings and calibration files over each other.
#pragma once

#include <string>

namespace tools {

class StateLock {
public:
    // Takes the lock of the state folder (creating the folder when needed).
    // When another process holds it: with wait, blocks until it is free;
    // otherwise throws std::runtime_error "camera in use by PID N (COMMAND)".
    // Throws std::runtime_error naming the folder when it cannot be used.
    StateLock(const std::string& statePath, const std::string& command, bool wait);
    // Removes the holder note and releases the lock.
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // The holder note's name inside the state folder.
    static constexpr const char* kFileName = "lock";

private:
    int fd_ = -1;
    std::string notePath_;
};

}  // namespace tools
