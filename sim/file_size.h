// Whether fstat's size of a regular file is what a read of it returns.
#pragma once

namespace sim {

// False for a file of a kernel file system (/proc, /sys and their kind),
// whose size says nothing of its content: 0, or a page, whatever a read
// then returns. Such a file is judged by no size and is refused.
bool FileSizeIsKnown(int fd);

}  // namespace sim
