// The fixture of the end-to-end tests: runs the bayercam binary as a user
// runs it, against a private state folder in a fresh temporary folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temporary_folder.h"
#include "tests/support/text_files.h"

namespace cli_test {

namespace fs = std::filesystem;

struct ToolRun {
    int exitCode;
    std::string out, err;
};

using support::ReadText;
using support::WriteText;

// The tool's status when its driver broke a rule of the platform.
constexpr int kDriverFaultExit = 3;

// The environment variable that takes the options of the sanitizer the
// tool was built with (the tests are built as it is), or null.
inline const char* SanitizerOptionsVariable()
{
#if defined(__has_feature)  // Clang
#if __has_feature(address_sanitizer)
    return "ASAN_OPTIONS";
#elif __has_feature(thread_sanitizer)
    return "TSAN_OPTIONS";
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
    return "ASAN_OPTIONS";
#elif defined(__SANITIZE_THREAD__)
    return "TSAN_OPTIONS";
#endif
    return nullptr;
}

// The shipped driver breaks no rule: a run of it that says otherwise fails
// the test, whatever else the test checks of the run.
inline void ExpectNoDriverFinding(const ToolRun& run)
{
    EXPECT_NE(run.exitCode, kDriverFaultExit) << run.err;
    EXPECT_EQ(run.err.find("driver check failed"), std::string::npos) << run.err;
}

// How a run of bayercam is started and what happens to it while it runs.
struct Launch {
    std::vector<std::string> args;  // after --state STATE
    rlim_t fileSizeLimit = RLIM_INFINITY;
    int signal = 0;  // sent once signalWhen holds
    std::function<bool()> signalWhen = {};
    bool signalIgnored = false;  // at start, as in a background job of a script
    rlim_t addressSpaceLimit = RLIM_INFINITY;
    std::vector<std::string> environment = {};  // NAME=VALUE added to the test's own
    std::string state = "state";                // the state folder, in the test's folder
    uid_t user = 0;                             // run as this user (and group of that number); 0: as the test
    std::string binary = BAYERCAM_BINARY;       // or a test build whose driver breaks a rule on purpose
};

class BayercamCli : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }

    ToolRun Bayercam(const std::vector<std::string>& args) { return Run({args}); }

    // Runs bayercam in the test's folder from fork and exec, so that a test can
    // set limits and send signals. Output comes back through pipes, so that a
    // file size limit binds the tool's files only. A run still going after a
    // minute is killed and fails the test. exitCode is -N when signal N ended it.
    ToolRun Run(const Launch& launch)
    {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", "no pipe"};
        std::vector<std::string> argv = Argv(launch.binary, launch.state, launch.args);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            // Whatever this test program inherited.
            if (launch.signal != 0) signal(launch.signal, launch.signalIgnored ? SIG_IGN : SIG_DFL);
            if (launch.fileSizeLimit != RLIM_INFINITY) {
                rlimit limit{launch.fileSizeLimit, launch.fileSizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (launch.addressSpaceLimit != RLIM_INFINITY) {
                rlimit limit{launch.addressSpaceLimit, launch.addressSpaceLimit};
                setrlimit(RLIMIT_AS, &limit);
            }
            for (const std::string& variable : launch.environment) putenv(const_cast<char*>(variable.c_str()));
            if (launch.user != 0 && (setgid(launch.user) != 0 || setuid(launch.user) != 0)) _exit(126);
            if (chdir(dir_.c_str()) != 0) _exit(127);
            Exec(argv);
        }
        close(out[1]);
        close(err[1]);
        ToolRun run{-1, "", ""};
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* texts[2] = {&run.out, &run.err};
        bool signalled = launch.signal == 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        for (;;) {
            if (fds[0].fd < 0 && fds[1].fd < 0 && waitpid(pid, &status, WNOHANG) == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "bayercam did not end within a minute";
                break;
            }
            if (!signalled && launch.signalWhen()) {
                kill(pid, launch.signal);
                signalled = true;
            }
            if (poll(fds, 2, 10) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    texts[i]->append(buffer, size_t(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                }
            }
        }
        for (const pollfd& f : fds)
            if (f.fd >= 0) close(f.fd);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (launch.binary == BAYERCAM_BINARY) ExpectNoDriverFinding(run);
        return run;
    }

    // A bayercam running in the background, its output in files of its own.
    struct Background {
        pid_t pid;
        fs::path out, err;
        std::string binary = BAYERCAM_BINARY;
    };
    Background Start(const std::vector<std::string>& args, const std::string& binary = BAYERCAM_BINARY)
    {
        static int count = 0;
        Background b{-1, dir_ / ("bg-out-" + std::to_string(count) + ".txt"),
                     dir_ / ("bg-err-" + std::to_string(count) + ".txt"), binary};
        ++count;
        std::vector<std::string> argv = Argv(binary, "state", args);
        b.pid = fork();
        if (b.pid == 0) {
            dup2(open(b.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open(b.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            Exec(argv);
        }
        return b;
    }
    ToolRun Wait(const Background& b)
    {
        int status = 0;
        waitpid(b.pid, &status, 0);
        ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(b.out), ReadText(b.err)};
        if (b.binary == BAYERCAM_BINARY) ExpectNoDriverFinding(run);
        return run;
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    support::TemporaryFolder folder_{"bayercam-cli"};
    const fs::path dir_{folder_.Path()};

private:
    std::vector<std::string> Argv(const std::string& binary, const std::string& state,
                                  const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {binary, "--state", (dir_ / state).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    [[noreturn]] static void Exec(const std::vector<std::string>& argv)
    {
        std::vector<char*> pointers;
        for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
        pointers.push_back(nullptr);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
};

inline uint32_t Le32(const std::string& bytes, size_t offset)
{
    return uint8_t(bytes[offset]) | uint8_t(bytes[offset + 1]) << 8 | uint8_t(bytes[offset + 2]) << 16 |
           uint32_t(uint8_t(bytes[offset + 3])) << 24;
}
inline uint32_t Be32(const std::string& bytes, size_t offset)
{
    return uint32_t(uint8_t(bytes[offset])) << 24 | uint8_t(bytes[offset + 1]) << 16 | uint8_t(bytes[offset + 2]) << 8 |
           uint8_t(bytes[offset + 3]);
}

}  // namespace cli_test
