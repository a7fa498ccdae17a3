/*
 * Makes a uniquely named folder and removes its whole tree on destruction; after a failure path_
 * stays empty and the destructor removes nothing.
 */
#include "tests/support/temporary_folder.h"

#include <stdlib.h>

#include <filesystem>

namespace support {

TemporaryFolder::TemporaryFolder(const std::string& prefix, const std::string& under)
{
    std::error_code ec;
    const std::filesystem::path base =
        under.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(under);
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TemporaryFolder::~TemporaryFolder()
{
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

}  // namespace support
