// The fixture of the end-to-end tests: runs the bayercam binary as a user
// runs it, against a private state folder in a fresh temporary folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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
    // The same with no room for any file: every write of a regular file fails
    // (EFBIG), as on a full or read-only disk. Output comes back through pipes.
    ToolRun BayercamWithoutFileSpace(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", "no pipe"};
        std::vector<std::string> argv = Argv(args);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_FSIZE, &none);
            Exec(argv);
        }
        close(out[1]);
        close(err[1]);
        ToolRun run{-1, "", ""};
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* texts[2] = {&run.out, &run.err};
        for (int open = 2; open > 0;) {
            if (poll(fds, 2, -1) < 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    texts[i]->append(buffer, size_t(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    // A bayercam running in the background, its output in files of its own.
    struct Background {
        pid_t pid;
        fs::path out, err;
    };
    Background Start(const std::vector<std::string>& args) {
        static int count = 0;
        Background b{-1, dir_ / ("bg-out-" + std::to_string(count) + ".txt"),
                     dir_ / ("bg-err-" + std::to_string(count) + ".txt")};
        ++count;
        std::vector<std::string> argv = Argv(args);
        b.pid = fork();
        if (b.pid == 0) {
            dup2(open(b.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open(b.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            Exec(argv);
        }
        return b;
    }
    ToolRun Wait(const Background& b) {
        int status = 0;
        waitpid(b.pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(b.out), ReadText(b.err)};
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;

private:
    std::vector<std::string> Argv(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {BAYERCAM_BINARY, "--state", (dir_ / "state").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    [[noreturn]] static void Exec(const std::vector<std::string>& argv) {
        std::vector<char*> pointers;
        for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
        pointers.push_back(nullptr);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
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
