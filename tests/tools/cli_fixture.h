// The fixture of the end-to-end tests: runs the bayercam binary as a user
// runs it, against a private state folder in a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cli_test {

namespace fs = std::filesystem;

struct ToolRun {
    int exitCode;
    std::string out, err;
};

inline std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class BayercamCli : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/bayercam-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    ToolRun Bayercam(const std::vector<std::string>& args) {
        std::string command = Quote(BAYERCAM_BINARY) + " --state " + Quote((dir_ / "state").string());
        for (const std::string& a : args) command += " " + Quote(a);
        command += " >" + Quote((dir_ / "out.txt").string()) + " 2>" + Quote((dir_ / "err.txt").string());
        int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(dir_ / "out.txt"), ReadText(dir_ / "err.txt")};
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

inline uint32_t Le32(const std::string& bytes, size_t offset) {
    return uint8_t(bytes[offset]) | uint8_t(bytes[offset + 1]) << 8 | uint8_t(bytes[offset + 2]) << 16 |
           uint32_t(uint8_t(bytes[offset + 3])) << 24;
}
inline uint32_t Be32(const std::string& bytes, size_t offset) {
    return uint32_t(uint8_t(bytes[offset])) << 24 | uint8_t(bytes[offset + 1]) << 16 | uint8_t(bytes[offset + 2]) << 8 |
           uint8_t(bytes[offset + 3]);
}

}  // namespace cli_test
