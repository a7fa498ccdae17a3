// End-to-end tests of the bayercam binary: each subcommand's main path and
// its errors, run as a user runs them, against a private state folder.

#include <algorithm>
#include <regex>

#include "tests/tools/cli_fixture.h"

namespace {

using namespace cli_test;

TEST_F(BayercamCli, CaptureWritesOnePngPerDeliveredFrameAndSummarises)
{
    ToolRun r = Bayercam({"capture", "--count", "3", "-o", Path("pics")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Drops depend on how loaded the machine is; the summary must count them.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(delivered 3, written 3, dropped \d+, [0-9.]+ fps, first )")))
        << r.out;
    // Named by the camera's frame numbers, which skip the frames it dropped.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(Path("pics"))) {
        ++files;
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(), std::regex(R"(frame-\d{6}\.png)")))
            << entry.path();
        std::string png = ReadText(entry.path());
        // The eight-byte signature and the 25-byte IHDR chunk make 33 bytes, so a longer file
        // holds both fields read below, at offsets 16 to 23. Be32 itself checks no bounds.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
        EXPECT_EQ(Be32(png, 16), 1280u);  // IHDR width and height
        EXPECT_EQ(Be32(png, 20), 1024u);
    }
    EXPECT_EQ(files, 3u);
}

TEST_F(BayercamCli, EncodingsAndFormatsGiveTheCaptureBufferLayout)
{
    struct Case {
        const char* format;
        const char* encoding;
        uint32_t w, h;
        // Bytes before the pixels: 14 of file header and 40 of info header for a BMP, none for
        // bare RGB.
        size_t header;
    };
    // Rows of these widths take 1920, 2400 and 3072 bytes, all multiples of four, so a BMP needs
    // no row padding and W x H x 3 is exact: 640x480 gives 921600 bytes, 921654 with the header.
    for (const Case& c : {Case{"640x480", "bmp", 640, 480, 54}, Case{"800x600", "rgb", 800, 600, 0},
                          Case{"1024x768", "bmp", 1024, 768, 54}}) {
        SCOPED_TRACE(std::string(c.format) + " " + c.encoding);
        const std::string folder = Path(c.format);
        // The folder is named after the format, so each case counts only its own files.
        ToolRun r = Bayercam({"capture", "--format", c.format, "--encoding", c.encoding, "--count", "2", "-o",
                              folder + "/f-###." + c.encoding});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            ++files;
            std::string file = ReadText(entry.path());
            // Asserted before the header is read, because Le32 indexes without a bounds check.
            ASSERT_EQ(file.size(), c.header + 3ull * c.w * c.h);
            if (c.header) {
                EXPECT_EQ(file.substr(0, 2), "BM");
                EXPECT_EQ(Le32(file, 10), 54u);
                EXPECT_EQ(Le32(file, 18), c.w);
                // A positive height in a BMP header means that the rows are stored bottom-up.
                EXPECT_EQ(Le32(file, 22), c.h);
            }
        }
        EXPECT_EQ(files, 2u);
    }
}

TEST_F(BayercamCli, StatsJsonCarriesTheHeadersTheDriverFilled)
{
    ToolRun r = Bayercam(
        {"capture", "--count", "8", "-o", Path("pics"), "--encoding", "rgb", "--stats-json", Path("stats.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string json = ReadText(Path("stats.json"));
    // The match is on plain text, so it fixes the order and spacing of the keys as well as their
    // values.
    EXPECT_NE(json.find(R"({"ok": true, "error": null, "time_unit": "100 ns", "delivered": 8, )"), std::string::npos)
        << json;
    std::regex frame(R"(\{"PictureNumber": (\d+), "DropCount": (\d+), "PresentationTime": (\d+), "Duration": (\d+), )"
                     R"("OptionsFlags": (\d+), "DataUsed": (\d+), "CameraFrame": (\d+)\})");
    std::vector<long long> pictures, times, cameraFrames;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), frame); it != std::sregex_iterator(); ++it) {
        pictures.push_back(std::stoll((*it)[1]));
        times.push_back(std::stoll((*it)[3]));
        // 250000 units of 100 ns are 25 ms, the period of 40 frames per second.
        EXPECT_EQ(std::stoll((*it)[4]), 250000);
        long long flags = std::stoll((*it)[5]);
        // The two accepted values differ only in bit 0x4.
        EXPECT_TRUE(flags == 0x110 || flags == 0x114) << flags;
        // 1280 x 1024 pixels of three bytes each.
        EXPECT_EQ(std::stoll((*it)[6]), 3932160);
        cameraFrames.push_back(std::stoll((*it)[7]));
    }
    // An entry that strays from the pattern is skipped by the search, so it shows up here as a
    // missing frame.
    ASSERT_EQ(pictures.size(), 8u);
    // The written files, named after the camera frames, in delivery order.
    std::string written;
    for (long long n : cameraFrames) {
        char name[32];
        // Numbers are padded to six digits: camera frame 7 is frame-000007.rgb.
        std::snprintf(name, sizeof name, "frame-%06lld.rgb", n);
        written += (written.empty() ? "\"" : ", \"") + Path("pics/") + name + "\"";
        EXPECT_TRUE(fs::exists(Path("pics/") + name)) << name;
    }
    // Comparing the whole list, with its closing bracket, catches a wrong order and surplus
    // entries too.
    EXPECT_NE(json.find("\"written\": [" + written + "]"), std::string::npos) << json;
    for (size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_GT(pictures[i], pictures[i - 1]);
        EXPECT_GT(cameraFrames[i], cameraFrames[i - 1]);
        // One frame per period of stream time, at the clock reading of the
        // delivery run (which may lag its due time by up to half a period).
        long long step = times[i] - times[i - 1];
        // Pictures 3 and 5, for example, are two periods apart, so their times may differ by
        // 375000 to 625000 units.
        EXPECT_GE(step, 250000 * (pictures[i] - pictures[i - 1]) - 125000);
        EXPECT_LE(step, 250000 * (pictures[i] - pictures[i - 1]) + 125000);
    }
}

TEST_F(BayercamCli, MistakesSayWhatIsWrongAndExitNonZero)
{
    // The temporary stream closes at the end of this statement, so the four bytes are on disk
    // before the tool reads them.
    std::ofstream(Path("short.raw")) << "tiny";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    // Status 1 is expected where a folder cannot be written or the scene file is missing, and 2
    // for the other mistakes. The four bytes of short.raw are too few for 1280x1024 but fit a 2x2
    // raw frame, which leaves the .jpg name as the only mistake in that case.
    const Case cases[] = {
        {{"set", "NoSuchSetting=1"}, 2, "unknown setting 'NoSuchSetting'"},
        {{"set", "Exposal=abc"}, 2, "not a 32-bit number"},
        {{"get", "Exposal,Bogus"}, 2, "unknown setting 'Bogus'"},
        {{"capture", "--format", "320x240", "--count", "1", "-o", Path("x")}, 2, "unsupported size 320x240"},
        {{"capture", "--format", "big", "-o", Path("x")}, 2, "is not WIDTHxHEIGHT"},
        {{"capture", "--count", "1", "-o", "/proc/bayercam-no"}, 1, "cannot write to folder"},
        {{"capture", "--camera", "fault=sparks@0.1", "-o", Path("x")}, 2, "sparks"},
        {{"capture", "--scene", Path("missing.png"), "-o", Path("x")}, 1, "missing.png"},
        {{"process", Path("short.raw"), "--size", "1280x1024", "-o", Path("o.bmp")}, 2, "holds 4 bytes"},
        {{"process", Path("short.raw"), "--size", "2x2", "-o", Path("o.jpg")}, 2, "must end in .bmp or .png"},
        {{"frobnicate"}, 2, "unknown subcommand 'frobnicate'"},
    };
    for (const Case& c : cases) {
        // The last case has a subcommand and no further argument, so args[1] must be guarded.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        ToolRun r = Bayercam(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(BayercamCli, FormatsListsTheFourSizesAtFortyFramesPerSecond)
{
    ToolRun r = Bayercam({"formats"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* size : {"1280x1024", "1024x768", "800x600", "640x480"})
        EXPECT_NE(r.out.find(std::string("Size: Discrete ") + size), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(40.000 fps)"), std::string::npos);
}

TEST_F(BayercamCli, ProcessGivesTheBytesOfACapturedFrame)
{
    // Without sensor noise every frame the camera sends is the same, so the
    // first captured frame is the processed raw frame.
    ASSERT_EQ(Bayercam({"simulate-raw", "--camera", "noise=0", "-o", Path("in.raw")}).exitCode, 0);
    // Both take settings as a list or one by one; an upper-case extension
    // names the encoding as well.
    ToolRun p = Bayercam(
        {"process", Path("in.raw"), "--size", "1280x1024", "--set", "VideoModel=3,Contrast=20", "-o", Path("p.BMP")});
    ASSERT_EQ(p.exitCode, 0) << p.err;
    ToolRun c = Bayercam({"capture", "--camera", "noise=0", "--set", "VideoModel=3", "--set", "Contrast=20", "--count",
                          "1", "--encoding", "bmp", "-o", Path("cap")});
    ASSERT_EQ(c.exitCode, 0) << c.err;
    const fs::directory_iterator capturedFiles(Path("cap"));
    // A default-constructed iterator is the end of any folder, so this makes sure there is a file
    // before the iterator is dereferenced.
    ASSERT_NE(capturedFiles, fs::directory_iterator());
    std::string processed = ReadText(Path("p.BMP")), captured = ReadText(capturedFiles->path());
    // The header plus 1280 x 1024 x 3 bytes. Asserting the size keeps two empty reads from passing
    // as equal.
    ASSERT_EQ(processed.size(), 54u + 3932160u);
    // EXPECT_EQ would print both files, nearly 4 MB each, on a mismatch.
    EXPECT_TRUE(processed == captured);
}

TEST_F(BayercamCli, SetIsSeenByTheNextProcess)
{
    // Each call is a process of its own, so the values can reach the next one only through the
    // state folder they share.
    ASSERT_EQ(Bayercam({"set", "Exposal=321,Contrast=20"}).exitCode, 0);
    ToolRun r = Bayercam({"get", "Exposal,Contrast,VideoModel"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // VideoModel was not set here, so its line shows that storing two settings leaves another one
    // alone. The lines follow the order of the request.
    EXPECT_EQ(r.out, "Exposal: 321\nContrast: 20\nVideoModel: 1\n");
}

TEST_F(BayercamCli, ControlsListsEverySettingWithItsValue)
{
    ToolRun r = Bayercam({"controls"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("R_Gain 0x08 (int)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("default=500 value=500"), std::string::npos);
    EXPECT_NE(r.out.find("ProbeValue 0x23"), std::string::npos);
    // A match takes the newline before a setting, not the one after it, so neighbouring lines are
    // both counted.
    std::regex line(R"((^|\n) *\w+ 0x[0-9a-f]{2} \()");
    EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), line), std::sregex_iterator()), 38)
        << "one line per setting";
}

}  // namespace
