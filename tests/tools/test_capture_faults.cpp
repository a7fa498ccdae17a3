// End-to-end tests of capture under hostile use: the camera leaving the bus,
// signals, a full disk and output names that would clash. Every run is
// bounded, so a capture that hangs fails its test instead of the whole suite.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "tests/tools/cli_fixture.h"

namespace {

using namespace cli_test;

// Adds a folder listing that also works while the tool is still running, which the signal tests
// use to decide when to send the signal.
class CaptureFaults : public BayercamCli {
protected:
    // Names of the files in a folder, sorted.
    std::vector<std::string> Files(const std::string& folder)
    {
        std::vector<std::string> names;
        std::error_code ec;
        // With an error code, a folder that cannot be opened gives an empty list instead of an
        // exception. The signal tests depend on this, since they ask before the tool has created
        // the folder.
        for (const auto& entry : fs::directory_iterator(Path(folder), ec)) names.push_back(entry.path().filename());
        // Directory order is unspecified.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The figure after `word` in the summary line ("delivered 3, ..."), or -1.
long long SummaryFigure(const std::string& out, const std::string& word)
{
    std::smatch m;
    // Returning -1 keeps a missing figure apart from a real zero, so a caller that expects 0 also
    // proves that the summary was printed.
    if (!std::regex_search(out, m, std::regex(word + " (\\d+)"))) return -1;
    return std::stoll(m[1]);
}

TEST_F(CaptureFaults, AnUnplugEndsTheRunWithTheFramesDeliveredSoFar)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
        bool summary;
    };
    const Case cases[] = {
        {{"capture", "--count", "50", "--camera", "unplug-after=0.3", "-o", Path("pics"), "--stats-json",
          Path("stats.json")},
         "capture failed: camera removed",
         true},
        {{"calibrate", "bad-pixels", "--camera", "unplug-after=0.1"},
         "calibration capture failed: camera removed",
         false},
        {{"calibrate", "flat-field", "--camera", "unplug-after=0"},
         "calibration capture failed: camera removed",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // The inner braces fill only the args of Launch: no signal is sent and no limit is set.
        ToolRun r = Run({c.args});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("driver check failed"), std::string::npos) << r.err;
        if (c.summary) {
            const long long delivered = SummaryFigure(r.out, "delivered");
            // Zero is allowed, as the camera may leave before the first frame. The assertion also
            // rules out -1, which would turn into a huge size_t in the comparison below.
            ASSERT_GE(delivered, 0) << r.out;
            EXPECT_EQ(Files("pics").size(), size_t(delivered));
            EXPECT_NE(ReadText(Path("stats.json")).find(R"({"ok": false, "error": "camera removed", )"),
                      std::string::npos);
        }
    }
}

TEST_F(CaptureFaults, ASignalStopsTheRunInOrder)
{
    // A run asked to stop ends as a finished run does, with its own exit status.
    struct Case {
        int signal;
        int exitCode;
        std::vector<std::string> args;
        const char* message;
        bool writesFrames;
    };
    // At 40 frames per second 100000 frames take over 40 minutes, far beyond the minute Run
    // allows, so only the signal can end this capture in time.
    const std::vector<std::string> capture = {"capture",      "--count",          "100000", "--set",     "Contrast=21",
                                              "--stats-json", Path("stats.json"), "-o",     Path("pics")};
    // One frame per second keeps the calibration busy when the signal arrives after about 300 ms.
    const std::vector<std::string> calibrate = {"calibrate", "bad-pixels", "--camera", "fps=1"};
    // The statuses follow the shell's convention of 128 plus the signal number: 128 + 2 for SIGINT
    // and 128 + 15 for SIGTERM. The tool must exit with them itself, because Run reports a process
    // killed by the signal as -2 or -15.
    const Case cases[] = {
        {SIGINT, 130, capture, "capture interrupted by SIGINT", true},
        {SIGTERM, 143, capture, "capture interrupted by SIGTERM", true},
        {SIGINT, 130, calibrate, "bad-pixels calibration interrupted by SIGINT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.signal));
        // Leftovers of the previous case would falsify this one: old frames would trigger the
        // signal at once, an old state folder could supply the stored Contrast, and an old stats
        // file could satisfy the checks on its text.
        fs::remove_all(Path("pics"));
        fs::remove_all(Path("state"));
        fs::remove(Path("stats.json"));
        const auto started = std::chrono::steady_clock::now();
        // Run evaluates the condition in its polling loop, waiting at most about 10 ms between
        // rounds, and sends the signal once, the first time it holds.
        Launch launch{c.args, RLIM_INFINITY, c.signal, [&] {
                          // Once a frame is written, or (calibrating) soon after the start.
                          return c.writesFrames
                                     ? !Files("pics").empty()
                                     : std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300);
                      }};
        ToolRun r = Run(launch);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("driver check failed"), std::string::npos) << r.err;
        if (c.writesFrames) {
            const long long delivered = SummaryFigure(r.out, "delivered");
            // The signal waits for a file in the folder, so at least one frame must have been
            // delivered.
            ASSERT_GE(delivered, 1) << r.out;
            const std::vector<std::string> files = Files("pics");
            // Every delivered frame must have been written before the exit, and a file under an
            // interim name would upset either this count or the suffix check.
            EXPECT_EQ(files.size(), size_t(delivered));
            for (const std::string& f : files) EXPECT_TRUE(f.ends_with(".png")) << f << " left behind";
            const std::string stats = ReadText(Path("stats.json"));
            EXPECT_NE(stats.find(std::string(R"({"ok": false, "error": "interrupted by )") +
                                 (c.signal == SIGINT ? "SIGINT" : "SIGTERM") + "\""),
                      std::string::npos)
                << stats;
            EXPECT_NE(stats.find("\"delivered\": " + std::to_string(delivered)), std::string::npos) << stats;
            // Together with the equal counts above, this shows that the stats name every file in
            // the folder.
            for (const std::string& f : files) EXPECT_NE(stats.find(Path("pics/" + f)), std::string::npos) << f;
            // Stopping the stream stored the settings.
            EXPECT_EQ(Bayercam({"get", "Contrast"}).out, "Contrast: 21\n");
        }
    }
}

TEST_F(CaptureFaults, ASignalIgnoredAtStartStaysIgnored)
{
    // The final true makes the child ignore SIGINT before exec, which keeps ignored signals
    // ignored. The signal is still sent once the first file appears; twenty frames take about half
    // a second, which leaves time for it to arrive mid-run.
    ToolRun r = Run({{"capture", "--count", "20", "-o", Path("pics")},
                     RLIM_INFINITY,
                     SIGINT,
                     [&] { return !Files("pics").empty(); },
                     true});
    // Status 0 and the full count show that the signal changed nothing; a tool that installed its
    // handler regardless would stop early with 130.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(SummaryFigure(r.out, "delivered"), 20) << r.out;
}

TEST_F(CaptureFaults, AFailedWriteEndsTheCaptureWithItsReason)
{
    // A file size limit below one frame makes every frame write fail, as a
    // full disk does, without needing one.
    ToolRun r =
        Run({{"capture", "--count", "200", "--encoding", "bmp", "-o", Path("pics"), "--stats-json", Path("stats.json")},
             1 << 20});
    // Writing past the limit raises SIGXFSZ, which ends a process by default, and Run would report
    // that as a negative status. Status 1 means that the tool outlived the signal and reported the
    // failed write. The limit is 1048576 bytes, against 3932214 for one BMP frame.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(Path("pics/frame-")), std::string::npos) << r.err;
    // Zero rather than -1: the summary is printed even though the capture failed.
    EXPECT_EQ(SummaryFigure(r.out, "written"), 0) << r.out;
    // More than one is acceptable, since further frames may arrive before the failure stops the
    // stream. Reaching 200 would mean that it never did.
    const long long delivered = SummaryFigure(r.out, "delivered");
    EXPECT_GE(delivered, 1) << r.out;
    EXPECT_LT(delivered, 200) << "the capture went on after the first failed write";
    EXPECT_TRUE(Files("pics").empty()) << "a partial file was left";
    const std::string stats = ReadText(Path("stats.json"));
    EXPECT_NE(stats.find(R"({"ok": false, "error": "cannot write ')"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("written": [])"), std::string::npos) << stats;
}

TEST_F(CaptureFaults, ProgressGoesToStderrWithTheTotalAndARateOnlyWhenThereIsOne)
{
    struct Case {
        const char* count;
        const char* progress;  // the last frame's line on stderr
        bool rate;             // the summary shows frames per second
    };
    // A rate needs the time between at least two frames, so a capture of one frame has none.
    for (const Case& c : {Case{"1", "frames 1/1, dropped ", false}, Case{"3", "frames 3/3, dropped ", true}}) {
        SCOPED_TRACE(c.count);
        ToolRun r =
            Run({{"-v", "capture", "--count", c.count, "-o", Path("pics"), "--stats-json", Path("stats.json")}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find(c.progress), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("frames "), std::string::npos) << "progress on stdout: " << r.out;
        // regex_match has to cover the whole of stdout, so any extra line fails, as does a rate in
        // the one-frame case.
        EXPECT_TRUE(
            std::regex_match(r.out, std::regex(R"(delivered \d+, written \d+, dropped \d+)" +
                                               std::string(c.rate ? R"(, [0-9.]+ fps)" : "") + R"(, first [^\n]*\n)")))
            << r.out;
        // Both sides are booleans: the null must be present exactly when no rate is expected.
        EXPECT_EQ(ReadText(Path("stats.json")).find("\"fps\": null") != std::string::npos, !c.rate);
    }
}

TEST_F(CaptureFaults, OutputsThatCannotHoldOneFilePerFrameAreRefused)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-o", "-", "--encoding", "png"}, "takes whole raw frames: --encoding rgb or bayer, not png"},
        {{"-o", "-", "--encoding", "bmp"}, "takes whole raw frames: --encoding rgb or bayer, not bmp"},
        {{"-o", "-", "--encoding", "bayer", "--top-down"}, "--top-down applies to --encoding rgb"},
        {{"-o", Path("pics"), "--top-down"}, "--top-down applies to --encoding rgb"},
        {{"-o", Path("fixed.png")}, "names one file, but every frame gets its own"},
        {{"-o", Path("fixed.PNG")}, "names one file, but every frame gets its own"},
        {{"-o", Path("fixed.rgb"), "--encoding", "rgb"}, "names one file, but every frame gets its own"},
        {{"-o", Path("run-#/f.png")}, "not in the folder"},
        {{"-o", Path("run-#/f-#.png")}, "not in the folder"},
        {{"-o", Path("f-##-##.png")}, "more than one run of '#'"},
        {{"-o", Path("f-#.png"), "--encoding", "bmp"}, "does not end in .bmp"},
        {{"-o", Path("f-#.bmp"), "--encoding", "png"}, "does not end in .png"},
        {{"-o", Path("f-#.jpg")}, "must end in .png, .bmp"},
        {{"-o", Path("f-#")}, "must end in .png, .bmp"},
    };
    for (const Case& c : cases) {
        // args[1] is the value of -o in every case.
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"capture", "--count", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = Run({args});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // This lists the test's own folder, where the state folder would appear as well, so a
        // refusal must come before the tool creates even that. The tool's output goes through
        // pipes and leaves no file here.
        EXPECT_TRUE(Files(".").empty()) << "the refusal created something";
    }
}

TEST_F(CaptureFaults, EveryFrameGetsItsOwnFileInTheEncodingItsNameSays)
{
    struct Case {
        std::vector<std::string> args;
        std::regex name;
        const char* magic;  // the bytes the file starts with
        const char* warning;
    };
    // Forty digits are more than any 64-bit number has, so the name must be padded with zeros to
    // the full length of the run.
    const std::string longRun(40, '#');
    // A single '#' sets no fixed width, hence \d+ in those patterns. The upper-case extension must
    // stay as typed while still choosing BMP. In "\x89PNG" the escape ends before the P, which is
    // not a hex digit.
    const Case cases[] = {
        {{"-o", Path("pics/f-" + longRun + ".png")}, std::regex(R"(f-\d{40}\.png)"), "\x89PNG", ""},
        {{"-o", Path("pics/f-#.bmp")}, std::regex(R"(f-\d+\.bmp)"), "BM", ""},
        {{"-o", Path("pics/F-#.BMP")}, std::regex(R"(F-\d+\.BMP)"), "BM", ""},
        {{"-o", Path("pics"), "--encoding", "bmp"}, std::regex(R"(frame-\d{6}\.bmp)"), "BM", ""},
        {{"-o", Path("pics"), "--encoding", "raw"}, std::regex(R"(frame-\d{6}\.rgb)"), "", "is now named rgb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // Keeps the files of the previous case out of the count of three.
        fs::remove_all(Path("pics"));
        std::vector<std::string> args = {"capture", "--count", "3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = Run({args});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        const std::vector<std::string> files = Files("pics");
        // Three files for three frames also shows that no frame overwrote another.
        EXPECT_EQ(files.size(), 3u);
        for (const std::string& f : files) {
            EXPECT_TRUE(std::regex_match(f, c.name)) << f;
            EXPECT_EQ(ReadText(Path("pics/" + f)).substr(0, std::strlen(c.magic)), c.magic) << f;
        }
    }
}

TEST_F(CaptureFaults, BayerFramesAreTheCameraFramesOfTheirNumbers)
{
    // With sensor noise every camera frame differs, so the bytes of frame-N
    // tell whether it is the camera's frame N.
    for (const char* format : {"1280x1024", "640x480"}) {
        SCOPED_TRACE(format);
        fs::remove_all(Path("pics"));
        ToolRun r = Run({{"capture", "--format", format, "--encoding", "bayer", "--count", "3", "-o", Path("pics")}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::vector<std::string> files = Files("pics");
        // Asserted, because with no files the loop below would compare nothing and pass.
        ASSERT_EQ(files.size(), 3u);
        for (const std::string& f : files) {
            std::smatch number;
            ASSERT_TRUE(std::regex_match(f, number, std::regex(R"(frame-(\d{6})\.raw)"))) << f;
            // stoi drops the padding, so frame-000007.raw asks for frame 7. The comparison works
            // only while the noise depends on the frame number and repeats from one run to the
            // next. The simulated file lies outside pics and is overwritten for each frame.
            ASSERT_EQ(Run({{"simulate-raw", "--format", format, "--frame", std::to_string(std::stoi(number[1])), "-o",
                            Path("simulated.raw")}})
                          .exitCode,
                      0);
            EXPECT_TRUE(ReadText(Path("pics/" + f)) == ReadText(Path("simulated.raw"))) << f;
        }
    }
}

}  // namespace
