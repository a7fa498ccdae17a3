// End-to-end tests of capture -o -: whole frames on standard output, in
// order and with nothing else, for a program that reads them from a pipe.

#include <fcntl.h>
#include <signal.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tests/tools/cli_fixture.h"

namespace {

using namespace cli_test;

constexpr size_t kWidth = 640, kHeight = 480;
// 921600 bytes for a frame of three bytes per pixel; a bayer frame has one byte per pixel, 307200.
constexpr size_t kRgbBytes = 3 * kWidth * kHeight;

// Adds what a reader of the pipe needs: the camera's numbers for the delivered frames, in order,
// and a run of the tool whose output is read only in part.
class StandardOutput : public BayercamCli {
protected:
    // The camera's frame numbers of the frames a capture delivered, from its --stats-json.
    std::vector<uint64_t> CameraFrames(const std::string& statsFile)
    {
        std::vector<uint64_t> numbers;
        const nlohmann::json stats = nlohmann::json::parse(ReadText(statsFile));
        for (const auto& frame : stats["frames"]) numbers.push_back(frame["CameraFrame"].get<uint64_t>());
        return numbers;
    }

    // Starts bayercam with stdout into a pipe, reads `bytes` of it, then
    // either closes the pipe or sends `signal` and reads on to the end.
    // Returns the exit code and what came on stderr.
    ToolRun ReadThenStop(const std::vector<std::string>& args, size_t bytes, int signal)
    {
        int out[2];
        if (pipe(out) != 0) return {-1, "", "no pipe"};
        // Stderr goes to a file because the parent reads only stdout; a second pipe that nobody
        // empties could fill up and block the tool.
        const fs::path errFile = dir_ / "stderr.txt";
        std::vector<std::string> argv = {BAYERCAM_BINARY, "--state", Path("state")};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            // The child must not keep the read end: as long as it did, the pipe would still have a
            // reader after the parent closed its own, and the tool's writes would not fail.
            close(out[0]);
            close(out[1]);
            std::vector<char*> pointers;
            for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
            pointers.push_back(nullptr);
            execv(pointers[0], pointers.data());
            // Reached only if execv fails. _exit leaves without running the exit handlers of the
            // test program that the child is a copy of.
            _exit(127);
        }
        // Without this the parent would itself hold the pipe open for writing, and its reads would
        // never come to an end.
        close(out[1]);
        ToolRun run{-1, "", ""};
        char buffer[65536];
        while (run.out.size() < bytes) {
            // Asks for no more than is still missing, so run.out ends at exactly the wanted size
            // unless the tool stops earlier.
            const ssize_t n = read(out[0], buffer, std::min(sizeof buffer, bytes - run.out.size()));
            if (n <= 0) break;
            run.out.append(buffer, size_t(n));
        }
        if (signal != 0) {
            kill(pid, signal);
            // Keeps emptying the pipe so that a tool blocked in a write can go on and end. These
            // bytes are thrown away and do not count in run.out.
            while (read(out[0], buffer, sizeof buffer) > 0) {
            }
        }
        // With signal 0 this close is the event under test. It has to come before waitpid, or an
        // endless capture would block on the full pipe and never exit.
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // Death by a signal becomes a negative number, such as -13 for SIGPIPE, so the 130
        // expected after SIGINT means that the tool exited by itself.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        run.err = ReadText(errFile);
        ExpectNoDriverFinding(run);
        return run;
    }
};

// Captures twice with the same options, once into the pipe and once into files, and compares the
// frames that both runs delivered.
TEST_F(StandardOutput, FramesComeOutAsTheFilesOfTheSameCaptureWithTheSummaryOnStderr)
{
    struct Case {
        const char* encoding;  // "": the default
        bool topDown;
        size_t frameBytes;
    };
    const Case cases[] = {
        {"rgb", false, kRgbBytes},
        {"", false, kRgbBytes},  // rgb is the default on standard output
        {"bayer", false, kWidth * kHeight},
        {"rgb", true, kRgbBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + (c.topDown ? " top-down" : ""));
        // Files left by the case before could otherwise pass for those of this capture.
        fs::remove_all(Path("pics"));
        const std::vector<std::string> args = {"capture", "--count", "3", "--format", "640x480"};
        std::vector<std::string> toPipe = args, toFiles = args;
        toPipe.insert(toPipe.end(), {"-o", "-", "--stats-json", Path("pipe.json")});
        // An empty encoding leaves the option out, so the default is what gets tested; the capture
        // to files then names rgb outright.
        if (*c.encoding) toPipe.insert(toPipe.end(), {"--encoding", c.encoding});
        if (c.topDown) toPipe.push_back("--top-down");
        toFiles.insert(toFiles.end(), {"-o", Path("pics"), "--encoding", *c.encoding ? c.encoding : "rgb"});
        ToolRun piped = Run({toPipe});
        ASSERT_EQ(piped.exitCode, 0) << piped.err;
        EXPECT_NE(piped.err.find("delivered 3, written 3, "), std::string::npos) << piped.err;
        // The exact size shows that nothing but frames went to standard output.
        ASSERT_EQ(piped.out.size(), 3 * c.frameBytes);
        ToolRun files = Run({toFiles});
        ASSERT_EQ(files.exitCode, 0) << files.err;

        // The same camera frame makes the same picture (no automatic
        // setting is on); a frame dropped in one run only is left out.
        const std::vector<uint64_t> numbers = CameraFrames(Path("pipe.json"));
        ASSERT_EQ(numbers.size(), 3u);
        size_t compared = 0;
        for (size_t i = 0; i < numbers.size(); ++i) {
            // The number is padded to six digits: camera frame 42 is frame-000042.rgb.
            const fs::path file = Path("pics/frame-" + std::string(6 - std::to_string(numbers[i]).size(), '0') +
                                       std::to_string(numbers[i]) + (c.frameBytes == kRgbBytes ? ".rgb" : ".raw"));
            if (!fs::exists(file)) continue;
            std::string expected = ReadText(file);
            if (c.topDown) {
                std::string flipped;
                // Rebuilds the picture from the last row to the first, 1920 bytes each. The test
                // comes before the decrement, so the unsigned row runs from 479 down to 0 without
                // wrapping.
                for (size_t row = kHeight; row-- > 0;) flipped += expected.substr(row * 3 * kWidth, 3 * kWidth);
                expected = flipped;
            }
            EXPECT_TRUE(piped.out.compare(i * c.frameBytes, c.frameBytes, expected) == 0)
                << "frame " << numbers[i] << " differs from its file";
            ++compared;
        }
        // Without this, two runs with no common frame would pass with nothing compared.
        EXPECT_GE(compared, 1u) << "the two captures have no frame in common";
    }
}

TEST_F(StandardOutput, AReaderThatClosesOrACtrlCEndsAnEndlessCaptureWithTheSettingsStored)
{
    struct Case {
        int signal;  // 0: the reader closes the pipe
        int exitCode;
        const char* message;
        const char* contrast;
    };
    // Each case sets its own contrast, so a 21 left by the first cannot satisfy the second.
    for (const Case& c : {Case{0, 0, "the reader closed standard output", "21"},
                          Case{SIGINT, 130, "capture interrupted by SIGINT", "22"}}) {
        SCOPED_TRACE(c.message);
        // A count of 0 sets no end, so only the closed pipe or the signal stops the capture.
        ToolRun r = ReadThenStop({"capture", "--count", "0", "--format", "640x480", "-o", "-", "--set",
                                  std::string("Contrast=") + c.contrast},
                                 2 * kRgbBytes, c.signal);
        EXPECT_EQ(r.out.size(), 2 * kRgbBytes);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        ToolRun get = Bayercam({"get", "Contrast"});
        EXPECT_NE(get.out.find(c.contrast), std::string::npos) << get.out << get.err;
    }
}

}  // namespace
