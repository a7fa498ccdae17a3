#include "tools/bayercam/output_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tools {

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& why)
{
    throw std::runtime_error("cannot write '" + path + "': " + why);
}

// One write call moves at most this much, so a count always fits ssize_t.
constexpr size_t kMaxChunk = size_t(1) << 30;
// As many links as the kernel follows before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

// While it lives, a write to a FIFO whose reader has gone fails on this
// thread with EPIPE, which is then reported, instead of ending the tool
// with SIGPIPE.
class SigpipeHeld {
public:
    SigpipeHeld()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeHeld()
    {
        const timespec now{};
        while (sigtimedwait(&pipe_, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_{}, previous_{};
};

// 0, or the reason the bytes did not all reach fd.
int WriteAll(int fd, std::span<const uint8_t> bytes)
{
    SigpipeHeld held;
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, std::min(bytes.size() - done, kMaxChunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += size_t(n);
    }
    return 0;
}

// The name a chain of symbolic links ends at, which need not exist yet.
std::string LinkedName(const std::string& path)
{
    fs::path current = path;
    for (int links = 0; links < kMaxLinks; ++links) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current.string();
        std::error_code ec;
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) Fail(path, ec.message());
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    Fail(path, std::strerror(ELOOP));
}

// A temporary file beside name, synced and renamed onto it. shown is the
// path the user gave, for messages.
void ReplaceAtomically(const std::string& shown, const std::string& name, std::optional<mode_t> keptMode,
                       std::span<const uint8_t> bytes)
{
    const std::string temporary = name + ".tmp-" + std::to_string(getpid());
    // O_EXCL | O_NOFOLLOW: nothing that stands at the temporary name is
    // written through. What stands there was left by a killed run of the
    // same process number, and goes.
    auto create = [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); };
    int fd = create();
    if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0) fd = create();
    if (fd < 0) Fail(shown, std::strerror(errno));
    int error = WriteAll(fd, bytes);
    if (error == 0 && keptMode && ::fchmod(fd, *keptMode) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), name.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        Fail(shown, std::strerror(error));
    }
}

// A character device or a FIFO takes the bytes as a stream: no temporary
// file, no rename, no sync.
void WriteDirectly(const std::string& path, bool fifo, std::span<const uint8_t> bytes)
{
    // O_NONBLOCK: opening a FIFO without a reader fails at once (ENXIO)
    // instead of waiting for one, and a device that waits at open does not
    // hold the tool. The writes then block as any writer's do.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) Fail(path, fifo && errno == ENXIO ? "a FIFO with no reader" : std::strerror(errno));
    int error = 0;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
    if (error == 0) error = WriteAll(fd, bytes);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) Fail(path, std::strerror(error));
}

// The tool's standard output or error when it is what st describes: named
// again through /dev/stdout, whatever it is (a file the shell redirected it
// to, a pipe, a terminal, a socket of a service manager).
std::optional<int> StandardStreamAt(const struct stat& st)
{
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && stream.st_dev == st.st_dev && stream.st_ino == st.st_ino) return fd;
    }
    return std::nullopt;
}

std::string Refusal(mode_t mode)
{
    if (S_ISDIR(mode)) return "it is a folder, not a file";
    if (S_ISBLK(mode)) return "it is a block device, which the tool does not write";
    if (S_ISSOCK(mode)) return "it is a socket, which the tool does not write";
    return "it is not a file, a character device or a FIFO";
}

}  // namespace

void WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Nothing there, or a link to nothing: the file is made where the
        // link leads. Any other reason shows when the file is made.
        ReplaceAtomically(path, LinkedName(path), std::nullopt, bytes);
    } else if (std::optional<int> stream = StandardStreamAt(st)) {
        // After what the tool printed there, never over it.
        std::fflush(*stream == STDOUT_FILENO ? stdout : stderr);
        if (const int error = WriteAll(*stream, bytes); error != 0) {
            if (error == EPIPE && *stream == STDOUT_FILENO)
                throw StandardOutputClosed("cannot write '" + path + "': its reader closed it");
            Fail(path, std::strerror(error));
        }
    } else if (S_ISREG(st.st_mode)) {
        ReplaceAtomically(path, LinkedName(path), st.st_mode & 0777, bytes);
    } else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        // Opened by the name given, so that a link of /proc such as
        // /dev/stdout reaches what it stands for.
        WriteDirectly(path, S_ISFIFO(st.st_mode), bytes);
    } else {
        Fail(path, Refusal(st.st_mode));
    }
}

}  // namespace tools
