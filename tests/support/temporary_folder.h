// A folder of one's own for files a test, bench or fuzz run writes: made
// fresh and empty, removed with everything in it when the object goes.
#pragma once

#include <string>

namespace support {

class TemporaryFolder {
public:
    // Makes <under>/<prefix>-XXXXXX (the X's made unique), under the system's
    // temporary folder unless `under` names another.
    explicit TemporaryFolder(const std::string& prefix, const std::string& under = {});
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace support
