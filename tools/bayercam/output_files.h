// Writing a file the user named, without replacing what stands at its
// path. Every output of the tool goes through WriteOutputFile.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace tools {

// Writes bytes to path according to what stands there:
// - nothing or a regular file: a temporary file in the same folder, synced
//   and renamed onto the name, so no reader sees half a file (a file that
//   stood there keeps its permission bits);
// - a symbolic link (or a chain of them): the same at the file it leads to,
//   which is created when missing; the link stays as it is;
// - a character device or a FIFO: written directly, as `cat > path` would;
//   a FIFO without a reader is refused instead of waited on;
// - the tool's own standard output or error, named through /dev/stdout or
//   the like, whatever it is (a file it was redirected to, a socket):
//   written after what the tool printed there.
// Anything else (a folder, a block device, a socket) is refused. Throws
// std::runtime_error "cannot write 'PATH': reason" for a refusal and for
// every failed step (ENOSPC, EFBIG, EPIPE, a failed sync or close); when the
// reader of the tool's own standard output has closed it, the error is a
// StandardOutputClosed.
void WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes);

struct StandardOutputClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tools
