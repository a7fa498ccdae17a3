#include "tools/bayercam/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tools {

namespace {

// The note of the current holder: "PID COMMAND"; empty when there is none.
std::string ReadHolder(const std::string& notePath)
{
    int fd = ::open(notePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return "";
    char text[128] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return "";
    std::string holder(text, size_t(n));
    unsigned long pid = 0;
    char command[64] = {};
    if (std::sscanf(holder.c_str(), "%lu %63s", &pid, command) != 2) return "";
    return "PID " + std::to_string(pid) + " (" + command + ")";
}

}  // namespace

// The kernel lock is taken on the folder itself, so it needs no write access,
// and it goes with the process however that ends: a lock left by a process
// that died is never stale. The note beside it only names the holder.
StateLock::StateLock(const std::string& statePath, const std::string& command, bool wait)
    : notePath_((fs::path(statePath) / kFileName).string())
{
    std::error_code ec;
    fs::create_directories(statePath, ec);
    fd_ = ::open(statePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("cannot use state folder '" + statePath +
                                 "': " + (ec ? ec.message() : std::string(std::strerror(errno))) +
                                 " (choose another with --state DIR)");
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) {
            ::close(fd_);
            throw std::runtime_error("cannot lock state folder '" + statePath + "': " + std::strerror(error));
        }
        std::string holder = ReadHolder(notePath_);
        if (holder.empty()) holder = "another process";
        if (!wait) {
            ::close(fd_);
            throw std::runtime_error("camera in use by " + holder + "; wait for it with --wait");
        }
        std::fprintf(stderr, "bayercam: waiting for the camera, in use by %s\n", holder.c_str());
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error = errno;
                ::close(fd_);
                throw std::runtime_error("cannot lock state folder '" + statePath + "': " + std::strerror(error));
            }
        }
        break;
    }
    // Best effort: a folder that cannot take the note still gets the lock, and
    // whatever fails to be stored later is reported by what stores it.
    int note = ::open(notePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (note >= 0) {
        std::string text = std::to_string(::getpid()) + " " + command + "\n";
        [[maybe_unused]] ssize_t written = ::write(note, text.data(), text.size());
        ::close(note);
    }
}

StateLock::~StateLock()
{
    ::unlink(notePath_.c_str());
    ::close(fd_);  // releases the lock
}

}  // namespace tools
