// Where a fuzz run makes its folder: the files there are written and read
// for most inputs, and memory is the quicker place for them where there is
// one. BAYERCAM_FUZZ_TMP names another place.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzrig {

inline const std::string& TemporaryBase()
{
    static const std::string base = [] {
        const char* given = std::getenv("BAYERCAM_FUZZ_TMP");
        std::string chosen = given != nullptr && *given != 0             ? std::string(given)
                             : std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                         : "/tmp";
        std::filesystem::create_directories(chosen);
        return chosen;
    }();
    return base;
}

}  // namespace fuzzrig
