// Files the user names for the tool to read. Each is opened without
// blocking, so that a FIFO or a device under the name is refused instead of
// waited on or read for ever, and is sized before anything is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

class InputFile {
public:
    // what names the file's role in messages: "raw file", "gain map", ...
    InputFile(const std::string& what, const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // "raw file 'in.raw'"
    const std::string& Name() const { return name_; }
    bool Missing() const { return missing_; }
    // Why the file cannot be read ("raw file 'x' is a folder, not a file"),
    // or "" when it is an open regular file.
    const std::string& Problem() const { return problem_; }
    // Bytes the file held when it was opened; 0 when it cannot be read.
    uint64_t Size() const { return size_; }

    // The first bytes of the file; throws std::runtime_error when it no
    // longer holds them or a read fails.
    std::vector<uint8_t> Read(size_t bytes) const;
    // Copies the first min(Size(), maxBytes) bytes into a new file at to.
    void CopyTo(const std::string& to, uint64_t maxBytes) const;

private:
    void ReadAt(uint64_t offset, uint8_t* data, size_t bytes) const;

    std::string name_;
    std::string problem_;
    bool missing_ = false;
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace tools
