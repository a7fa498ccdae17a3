/*
 * Compares the file system magic that fstatfs reports for an open descriptor with a fixed list of
 * kernel file systems.
 */
#include "sim/file_size.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace sim {

bool FileSizeIsKnown(int fd)
{
    constexpr unsigned long kKernelFileSystems[] = {
        PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC, TRACEFS_MAGIC,  SECURITYFS_MAGIC,
        CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,  PSTOREFS_MAGIC, EFIVARFS_MAGIC};
    struct statfs fs {};
    // A failed query counts as unknown size, so OpenImage refuses the file.
    if (fstatfs(fd, &fs) != 0) return false;
    for (unsigned long kernel : kKernelFileSystems)
        if (static_cast<unsigned long>(fs.f_type) == kernel) return false;
    return true;
}

}  // namespace sim
