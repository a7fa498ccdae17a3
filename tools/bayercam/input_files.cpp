/*
 * Opens a file the user named, keeps its descriptor and the size found at that moment, and serves
 * reads from it. A failed open or an unsuitable file does not throw in the constructor: the reason
 * is stored, fd_ is -1, and ReadAt throws it. Read and CopyTo both go through ReadAt, so short
 * reads, interrupted calls and a file that shrank are handled in one place.
 */
#include "tools/bayercam/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "sim/file_size.h"

namespace tools {

InputFile::InputFile(const std::string& what, const std::string& path) : name_(what + " '" + path + "'")
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        missing_ = errno == ENOENT;
        problem_ = name_ + (missing_ ? " does not exist" : std::string(" cannot be opened: ") + std::strerror(errno));
        return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        problem_ = name_ + " cannot be read: " + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        problem_ = name_ + " is a folder, not a file";
    } else if (!S_ISREG(st.st_mode)) {
        problem_ = name_ + " is not a regular file";
    } else if (!sim::FileSizeIsKnown(fd_)) {
        problem_ = name_ + " is not a regular file of known size";
    } else {
        // Only this branch returns with fd_ open. The refusals above fall through to the close and
        // set fd_ to -1, the value ReadAt and the destructor test.
        size_ = static_cast<uint64_t>(st.st_size);
        return;
    }
    ::close(fd_);
    fd_ = -1;
}

InputFile::~InputFile()
{
    if (fd_ >= 0) ::close(fd_);
}

void InputFile::ReadAt(uint64_t offset, uint8_t* data, size_t bytes) const
{
    if (fd_ < 0) throw std::runtime_error(problem_);
    size_t done = 0;
    while (done < bytes) {
        // pread may return fewer bytes than asked, hence the loop, and leaves the file position
        // alone.
        ssize_t n = ::pread(fd_, data + done, bytes - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read " + name_ + ": " + std::strerror(errno));
        if (n == 0)
            throw std::runtime_error(name_ + " ended after " + std::to_string(offset + done) +
                                     " bytes while being read");
        done += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> InputFile::Read(size_t bytes) const
{
    std::vector<uint8_t> data(bytes);
    ReadAt(0, data.data(), bytes);
    return data;
}

void InputFile::CopyTo(const std::string& to, uint64_t maxBytes) const
{
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(to.c_str(), "wb"), std::fclose);
    auto fail = [&](int error) {
        throw std::runtime_error("cannot copy " + name_ + " for processing: " + std::strerror(error));
    };
    if (!out) fail(errno);
    std::vector<uint8_t> chunk(1 << 20);
    // Bytes appended since the opening are left out. A 2.5 MiB file is copied in steps of 1, 1 and
    // 0.5 MiB.
    const uint64_t total = std::min(size_, maxBytes);
    for (uint64_t offset = 0; offset < total;) {
        const size_t bytes = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - offset));
        ReadAt(offset, chunk.data(), bytes);
        if (std::fwrite(chunk.data(), 1, bytes, out.get()) != bytes) fail(errno);
        offset += bytes;
    }
    // Buffered bytes may fail only at the close, so its result counts; release() keeps the
    // unique_ptr from closing twice.
    if (std::fclose(out.release()) != 0) fail(errno);
}

}  // namespace tools
