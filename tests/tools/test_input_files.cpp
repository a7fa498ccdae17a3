// End-to-end tests of the files bayercam reads and of where process writes:
// hostile inputs (FIFOs, devices, folders, files far larger than they
// should be, headers that claim more than the file holds), damaged
// calibration files and registry stores, and output names that collide.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/tools/cli_fixture.h"

namespace {

using namespace cli_test;

// One byte per pixel, 1310720 in all for a 1280x1024 frame. A gain map holds two bytes per pixel,
// so its size appears below as 2 * kFrameBytes, 2621440.
constexpr uint64_t kFrameBytes = 1280 * 1024;

// A bound on a run's memory. The sanitizers reserve far more address space
// than any limit a run could be held to; there the largest single
// allocation is bounded instead, through the sanitizer's options.
void BoundMemory(Launch& launch, unsigned megabytes = 256)
{
    // Options already in the environment are carried over and the new one is joined to them with a
    // colon, because the entry pushed here sets the whole variable for the run.
    if (const char* variable = SanitizerOptionsVariable()) {
        const char* options = std::getenv(variable);
        launch.environment.push_back(std::string(variable) + "=" +
                                     (options && *options ? std::string(options) + ":" : "") +
                                     "max_allocation_size_mb=" + std::to_string(megabytes));
    } else {
        // The cast comes before the shift so that the bytes are computed in rlim_t: 256 becomes
        // 268435456, and 4096 or more would not fit in 32 bits.
        launch.addressSpaceLimit = rlim_t(megabytes) << 20;
    }
}

// Fills a frame with reproducible bytes: 0, 7, 14 and so on modulo 251. The pattern repeats after
// 251 bytes, which does not divide a row of 1280, so the second row starts at 175 and not at 0
// again. Equal sizes give equal contents, which the picture comparisons below rely on.
std::string Pattern(size_t bytes)
{
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) s[i] = char(i * 7 % 251);
    return s;
}

// Low byte first, as the gain maps and bad-pixel records below are built: 64 becomes 0x40 0x00.
// The braces build the string from a list of characters, so a zero byte is kept.
std::string Le16(uint16_t v)
{
    return {char(v & 0xFF), char(v >> 8)};
}
// High byte first, the order PNG uses for lengths, sizes and checksums: 20000 becomes 00 00 4E 20.
std::string Be32Bytes(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The CRC-32 that ends a PNG chunk, computed bit by bit without a table. It has to be right, or a
// reader could reject the made-up image for its checksum before it ever looks at the claimed size.
uint32_t Crc32(const std::string& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        // Without the cast a char above 0x7F could be sign-extended and disturb the upper 24 bits
        // of the register.
        crc ^= uint8_t(c);
        // 0u - (crc & 1) is a mask of all ones when the lowest bit is set and zero otherwise, so
        // the polynomial is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Names only, not recursive. Directory order is unspecified, so the names are sorted to let two
// listings be compared with ==.
std::vector<std::string> Listing(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The length counts the data alone while the checksum covers type and data. An empty chunk such as
// IEND therefore has length 0 but still a checksum over its four letters.
std::string PngChunk(const std::string& type, const std::string& data)
{
    return Be32Bytes(uint32_t(data.size())) + type + data + Be32Bytes(Crc32(type + data));
}

// A valid PNG header for width x height RGB, then a token of image data.
std::string PngClaiming(uint32_t width, uint32_t height)
{
    // The explicit lengths matter: the five bytes that end IHDR contain zeros, and a plain C
    // string would stop after the second. With two sizes of four bytes they make up the 13 bytes
    // IHDR must have: 8 bits per sample, colour type 2 for RGB.
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           PngChunk("IHDR", Be32Bytes(width) + Be32Bytes(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
           PngChunk("IDAT", std::string("\x78\x9c\x03\x00", 4)) + PngChunk("IEND", "");
}

// Fixture for runs under a memory bound. Tests use Guarded unless they need another bound or a
// signal, in which case they fill in a Launch themselves and check the scratch folder where it
// matters.
class InputFiles : public BayercamCli {
protected:
    void SetUp() override
    {
        BayercamCli::SetUp();
        // Must exist before the first run, since the runs get it as TMPDIR and Guarded iterates
        // over it afterwards.
        fs::create_directory(Path("tmp"));
    }

    // Runs bayercam with a bound on its memory and a private TMPDIR that must
    // be empty again afterwards (a read that blocks fails as a run that
    // does not end).
    ToolRun Guarded(const std::vector<std::string>& args, const std::string& state = "state")
    {
        Launch launch{args};
        launch.state = state;
        // This assignment replaces the whole list, so it has to come before BoundMemory, which may
        // append the sanitizer options to it.
        launch.environment = {"TMPDIR=" + Path("tmp")};
        BoundMemory(launch);
        ToolRun run = Run(launch);
        // A leftover is a non-fatal failure and is then removed, so that a later run in the same
        // test starts with an empty folder and is not blamed for it.
        for (const auto& left : fs::directory_iterator(Path("tmp"))) {
            ADD_FAILURE() << "the run left " << left.path();
            fs::remove_all(left.path());
        }
        return run;
    }

    // Writes a full 1280x1024 frame and returns its path, ready to be put among the arguments. The
    // content does not depend on the name, so two such files should develop into the same picture.
    std::string Raw(const std::string& name)
    {
        WriteText(Path(name), Pattern(kFrameBytes));
        return Path(name);
    }
};

// A refusal has three parts: exit status 2, a message that names the problem, and no output file.
// The cases share one output name, so a picture written by one of them would also show up in those
// after it.
TEST_F(InputFiles, HostileRawAndCalibrationFilesAreRefusedBeforeAnythingIsRead)
{
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    std::ofstream(Path("huge")).close();
    fs::resize_file(Path("huge"), 3ull << 30);  // sparse: takes no disk, 3 GiB when read
    fs::create_directory(Path("folder"));
    WriteText(Path("short"), "tiny");
    // These sizes sit at the edges of what is accepted: 1000 bytes are far too few for a gain map,
    // 10 bytes are two and a half records of four bytes, and 400004 bytes are 100001 records, one
    // above the limit.
    WriteText(Path("1000"), std::string(1000, '\x40'));
    WriteText(Path("10"), std::string(10, '\x01'));
    WriteText(Path("400004"), std::string(400004, '\x01'));
    const std::string in = Raw("in.raw"), out = Path("out.png");
    // Wraps a case's inputs and options in the parts they share: the command in front, the size
    // and output behind. A case then shows only what makes it different.
    auto process = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "process");
        for (const char* a : {"--size", "1280x1024", "-o"}) args.push_back(a);
        args.push_back(out);
        return args;
    };
    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    };
    // The expected numbers follow from the files above: 3 GiB is 3221225472 bytes, and a gain map
    // for 1280x1024 needs 1280 * 1024 * 2 = 2621440.
    const Refusal cases[] = {
        {process({"/dev/zero"}), "raw file '/dev/zero' is not a regular file"},
        // Regular files whose size is 0 or a page, whatever a read returns.
        {process({"/proc/self/status"}), "raw file '/proc/self/status' is not a regular file of known size"},
        {process({in, "--gain-map", "/proc/self/status"}),
         "gain map '/proc/self/status' is not a regular file of known size"},
        {process({Path("fifo")}), "raw file '" + Path("fifo") + "' is not a regular file"},
        {process({Path("huge")}), "holds 3221225472 bytes, not 1280x1024 = 1310720"},
        {process({Path("folder")}), "raw file '" + Path("folder") + "' is a folder, not a file"},
        {process({Path("missing.raw")}), "raw file '" + Path("missing.raw") + "' does not exist"},
        // Every input is judged before the first picture is written.
        {process({in, Path("short")}), "raw file '" + Path("short") + "' holds 4 bytes"},
        {process({in, "--gain-map", Path("1000")}),
         "gain map '" + Path("1000") + "' holds 1000 bytes, expected 2621440 for 1280x1024"},
        {process({in, "--gain-map", Path("huge")}), "holds 3221225472 bytes, expected 2621440"},
        {process({in, "--gain-map", Path("folder")}), "gain map '" + Path("folder") + "' is a folder"},
        {process({in, "--gain-map", Path("fifo")}), "gain map '" + Path("fifo") + "' is not a regular file"},
        {process({in, "--bad-pixels", "/dev/zero"}), "bad-pixel list '/dev/zero' is not a regular file"},
        {process({in, "--bad-pixels", Path("10")}), "holds 10 bytes, not a whole number of 4-byte records"},
        {process({in, "--bad-pixels", Path("400004")}),
         "holds 400004 bytes, more than the 400000 of the 100000 records the driver keeps"},
        {process({in, "--bad-pixels", Path("missing.bpt")}), "does not exist"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.message);
        ToolRun r = Guarded(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// Unlike the raw and calibration files above, an unusable scene image ends the run with status 1,
// not 2. In both cases nothing may be written.
TEST_F(InputFiles, HostileSceneImagesFailWithoutTakingMemoryOrBlocking)
{
    // The maximum of 65535 means two bytes per sample, so the header promises 8192 * 8192 * 3 * 2
    // = 402653184 bytes. That is above the 256 MiB bound, so allocating on the header's word would
    // fail with some other message.
    WriteText(Path("claims.ppm"), "P6\n8192 8192\n65535\n" + std::string(100, '\x7f'));
    // Decoded at 8 bits this would take 20000 * 20000 * 3 = 1.2 billion bytes. The size has to be
    // rejected from the header alone.
    WriteText(Path("huge.png"), PngClaiming(20000, 20000));
    // Growing the file fills it with zero bytes, which are neither digits nor white space, so a
    // reader that collects the width up to the next blank would swallow 3 GiB.
    WriteText(Path("nul.ppm"), "P6 ");
    fs::resize_file(Path("nul.ppm"), 3ull << 30);  // a header token that never ends
    ASSERT_EQ(mkfifo(Path("fifo.ppm").c_str(), 0600), 0);
    // The links give a device and a proc file the extension of an image, so the refusal has to
    // come from what the name leads to.
    fs::create_symlink("/dev/zero", Path("zero.ppm"));
    fs::create_symlink("/proc/self/status", Path("proc.png"));
    struct Case {
        std::string scene, reason;
    };
    const Case cases[] = {
        {Path("claims.ppm"), "truncated: 100 of 402653184 pixel bytes"},
        {Path("huge.png"), "unsupported size 20000 x 20000 (at most 8192 x 8192)"},
        {Path("nul.ppm"), "bad PPM header: width is not a number"},
        {Path("fifo.ppm"), "not a regular file"},
        {Path("zero.ppm"), "not a regular file"},
        {Path("proc.png"), "not a regular file of known size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        ToolRun r = Guarded({"simulate-raw", "--scene", c.scene, "-o", Path("frame.raw")});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("scene image '" + c.scene + "': " + c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("frame.raw")));
    }
}

TEST_F(InputFiles, ASceneImageOfTheLargestSizeIsHeldOnce)
{
    // 8192 x 8192 samples of 8 bits: 192 MiB in the file (sparse, so it
    // takes no disk), 768 MiB more were it held again as floats.
    const std::string header = "P6\n8192 8192\n255\n";
    WriteText(Path("largest.ppm"), header);
    fs::resize_file(Path("largest.ppm"), header.size() + 8192ull * 8192 * 3);
    Launch launch{{"simulate-raw", "--scene", Path("largest.ppm"), "-o", Path("frame.raw")}};
    // 384 MiB is twice the 192 MiB of samples, which leaves room for the rest of the process but
    // not for a second copy as floats. Guarded is not used because its bound is fixed at 256.
    BoundMemory(launch, 384);
    ToolRun r = Run(launch);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // No --format is given, so the frame has the default 1280x1024, whatever the size of the
    // scene.
    EXPECT_EQ(fs::file_size(Path("frame.raw")), kFrameBytes);
}

// Both commands must accept the same sizes and refuse the others in the same words, so that a
// frame one of them writes can be read by the other.
TEST_F(InputFiles, ProcessAndSimulateRawAgreeOnFrameSizes)
{
    struct Size {
        const char* text;
        uint64_t bytes;
        bool offered;
    };
    // 1024x1280 has exactly as many bytes as 1280x1024 and is still refused, which shows that the
    // dimensions are checked and not just their product. 1282x1024 is only two columns off.
    for (const Size& s :
         {Size{"1280x1024", 1310720, true}, Size{"640x480", 307200, true}, Size{"800x600", 480000, true},
          Size{"320x240", 76800, false}, Size{"1282x1024", 1312768, false}, Size{"1024x1280", 1310720, false}}) {
        SCOPED_TRACE(s.text);
        const int expected = s.offered ? 0 : 2;
        ToolRun simulated = Guarded({"simulate-raw", "--format", s.text, "-o", Path("frame.raw")});
        EXPECT_EQ(simulated.exitCode, expected) << simulated.err;
        // Replaces whatever simulate-raw left with a file of exactly the right length, so a
        // refusal by process can only be due to the size asked for and not to the file.
        WriteText(Path("frame.raw"), Pattern(s.bytes));
        ToolRun processed = Guarded({"process", Path("frame.raw"), "--size", s.text, "-o", Path("frame.png")});
        EXPECT_EQ(processed.exitCode, expected) << processed.err;
        if (!s.offered) {
            EXPECT_NE(simulated.err.find("the pin offers 1280x1024, 1024x768, 800x600, 640x480"), std::string::npos);
            EXPECT_EQ(processed.err, simulated.err);
        }
    }
}

TEST_F(InputFiles, ProcessWritesIntoAFolderWithoutOverwritingItsOwnPicturesOrInputs)
{
    fs::create_directories(Path("a"));
    fs::create_directories(Path("b"));
    // A folder whose name looks like a picture file: since it exists as a folder, the output has
    // to go into it.
    fs::create_directories(Path("pics.png"));
    fs::create_directories(Path("mixed"));
    const std::string ax = Raw("a/x.raw"), bx = Raw("b/x.raw"), xbin = Raw("a/x.bin"), y = Raw("b/y.raw");
    // A raw frame that already bears the name its own picture would get in that folder.
    const std::string rawNamedPng = Raw("mixed/z.png");
    ASSERT_EQ(Guarded({"process", ax, "--size", "1280x1024", "-o", Path("single.png")}).exitCode, 0);
    const std::string single = ReadText(Path("single.png"));
    // The signature takes 8 bytes and the IHDR chunk 25, so anything above 33 holds more than a
    // header. Without this check an empty file could serve as the reference.
    ASSERT_GT(single.size(), 33u);

    struct Case {
        std::vector<std::string> inputs;
        std::string output;
        std::vector<std::string> written;  // empty: refused with message; the first is the first input's
        std::string message;
    };
    // The picture takes the input's name with its extension replaced, so x.raw clashes with x.raw
    // from another folder and also with x.bin. In the first clash y.raw stands between the two, so
    // comparing neighbours alone would miss it.
    const Case cases[] = {
        {{ax}, Path("new-folder"), {Path("new-folder/x.png")}, ""},
        {{ax}, Path("pics.png"), {Path("pics.png/x.png")}, ""},
        {{ax, y}, Path("two"), {Path("two/x.png"), Path("two/y.png")}, ""},
        {{ax, y, bx},
         Path("clash"),
         {},
         "inputs '" + ax + "' and '" + bx + "' would both be written to '" + Path("clash/x.png") + "'"},
        {{ax, xbin}, Path("clash"), {}, "would both be written to '" + Path("clash/x.png") + "'"},
        {{ax, rawNamedPng}, Path("mixed"), {}, "output '" + Path("mixed/z.png") + "' would overwrite input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"process"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        for (const std::string& a : {std::string("--size"), std::string("1280x1024"), std::string("-o"), c.output})
            args.push_back(a);
        ToolRun r = Guarded(args);
        if (c.written.empty()) {
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            // The clash must be found before the output folder is created, and the raw file named
            // like a picture must still have its full length.
            EXPECT_FALSE(fs::exists(Path("clash")));
            EXPECT_EQ(ReadText(rawNamedPng).size(), kFrameBytes);
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two binary pictures. Only
        // the first picture is compared in full; the others are checked for the PNG signature.
        EXPECT_TRUE(ReadText(c.written[0]) == single);
        for (const std::string& picture : c.written) EXPECT_TRUE(ReadText(picture).starts_with("\x89PNG")) << picture;
    }
}

// The 200 inputs make the run long enough for the signal to arrive well before the last frame.
TEST_F(InputFiles, AnInterruptedProcessStopsBetweenFramesAndRemovesItsScratchCopy)
{
    std::vector<std::string> args = {"process"};
    for (int i = 0; i < 200; ++i) args.push_back(Raw("in-" + std::to_string(i) + ".raw"));
    for (const char* a : {"--size", "1280x1024", "-o", "pics"}) args.push_back(a);
    // SIGINT is sent once the condition holds, here when the first picture exists, so the run is
    // known to be past its checks and at work. Guarded cannot send signals, hence the TMPDIR set
    // by hand and the check that it is empty at the end.
    Launch launch{args, RLIM_INFINITY, SIGINT, [&] { return fs::exists(Path("pics/in-0.png")); }};
    launch.environment = {"TMPDIR=" + Path("tmp")};
    ToolRun r = Run(launch);
    // 128 plus 2, the number of SIGINT, as a shell reports a process ended by that signal.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("process interrupted by SIGINT"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("pics/in-199.png")));
    EXPECT_TRUE(fs::is_empty(Path("tmp"))) << "the scratch copy was left behind";
}

TEST_F(InputFiles, AnInputSpoiledDuringTheRunEndsItSayingWhatWasWritten)
{
    std::vector<std::string> args = {"process"};
    for (int i = 0; i < 200; ++i) args.push_back(Raw("in-" + std::to_string(i) + ".raw"));
    // The relative names reappear unchanged in the messages, which lets the test compare stderr
    // and stdout whole. They are looked up below the test's folder, where the tool has to be
    // running.
    for (const char* a : {"--size", "1280x1024", "-o", "pics", "--set", "FlatFieldRequest=1", "--calibrations", "cal"})
        args.push_back(a);
    // Every input is judged before the run; this one changes once the run
    // is under way. SIGCONT, which a running process ignores, is only the
    // fixture's way of acting at that moment.
    const std::string spoiled = Path("in-150.raw");
    // The condition does the damage itself: it returns false until the first picture exists, then
    // cuts the input to 4 bytes and returns true. About 150 frames still lie ahead of the spoiled
    // one, which gives the change time to land first.
    Launch launch{args, RLIM_INFINITY, SIGCONT, [&] {
                      if (!fs::exists(Path("pics/in-0.png"))) return false;
                      fs::resize_file(spoiled, 4);
                      return true;
                  }};
    ToolRun r = Run(launch);
    EXPECT_EQ(r.exitCode, 1) << "not a mistake of usage: " << r.err;
    // Input 150 is the 151st, so in-0 to in-149 are done, which makes 150 pictures with in-149.png
    // the last.
    EXPECT_EQ(r.err, "bayercam: raw file '" + spoiled +
                         "' holds 4 bytes, not 1280x1024 = 1310720; 150 of 200 pictures were written, the last "
                         "pics/in-149.png\n");
    EXPECT_TRUE(fs::exists(Path("pics/in-149.png")));
    EXPECT_FALSE(fs::exists(Path("pics/in-150.png")));
    EXPECT_EQ(r.out, "flat-field gain map kept: cal/KSTX_1280.dat (2621440 bytes)\n") << "made before the failure";
}

TEST_F(InputFiles, CalibrationsAProcessRequestsAreKeptWhereTheUserSays)
{
    std::vector<std::string> sequence;  // the bad-pixel sequence analyses its sixth frame
    // Eight dark frames with different frame numbers, two more than the sixth that the analysis
    // needs.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(Bayercam({"simulate-raw", "--format", "640x480", "--scene", "dark", "--frame", std::to_string(i),
                            "-o", Path("dark-" + std::to_string(i) + ".raw")})
                      .exitCode,
                  0);
        sequence.push_back(Path("dark-" + std::to_string(i) + ".raw"));
    }
    const std::string in = Raw("in.raw");
    struct Case {
        std::vector<std::string> inputs;
        std::string size, request, folder;
        std::string kept;     // "" when none is
        std::string message;  // on stdout when kept, else on stderr
    };
    // Two cases request a calibration and name a folder, one requests it without a folder, and one
    // names a folder but requests nothing. The last two only warn and still end with status 0.
    const Case cases[] = {
        {{in},
         "1280x1024",
         "FlatFieldRequest=1",
         Path("cal"),
         Path("cal/KSTX_1280.dat"),
         "flat-field gain map kept: " + Path("cal/KSTX_1280.dat") + " (2621440 bytes)\n"},
        {sequence, "640x480", "BadPixelRequest=1", Path("cal"), Path("cal/KSTX_640.bpt"), "bad-pixel list kept: "},
        {{in},
         "1280x1024",
         "FlatFieldRequest=1",
         "",
         "",
         "warning: the flat-field gain map KSTX_1280.dat this run made was not kept: name a folder for it with "
         "--calibrations DIR"},
        {{in},
         "1280x1024",
         "Gamma=20",
         Path("none"),
         "",
         "warning: no calibration was made: nothing written to '" + Path("none") + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request + " " + c.folder);
        // Clearing both folders makes the tool create the calibration folder itself, and makes its
        // absence mean something in the cases where nothing is kept.
        fs::remove_all(Path("cal"));
        fs::remove_all(Path("pics"));
        std::vector<std::string> args = {"process"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        for (const std::string& a :
             {std::string("--size"), c.size, std::string("--set"), c.request, std::string("-o"), Path("pics")})
            args.push_back(a);
        if (!c.folder.empty()) args.insert(args.end(), {"--calibrations", c.folder});
        ToolRun r = Guarded(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE((c.kept.empty() ? r.err : r.out).find(c.message), std::string::npos) << r.out << r.err;
        if (c.kept.empty()) {
            EXPECT_FALSE(fs::exists(Path("cal")));
            continue;
        }
        // What was kept is a file the driver loads whole.
        const std::string option = c.kept.ends_with(".dat") ? "--gain-map" : "--bad-pixels";
        // Feeds the kept file back through the option for its kind. A file of the wrong length
        // would end this run with status 2, as the refusals above show.
        ToolRun use = Guarded({"process", c.inputs[0], "--size", c.size, option, c.kept, "-o", Path("used.png")});
        EXPECT_EQ(use.exitCode, 0) << use.err;
        // Needed besides the run above, because an empty bad-pixel list is also a whole number of
        // records.
        EXPECT_GT(fs::file_size(c.kept), 0u);
    }
}

// A damaged file in the stored state only causes a warning, while the same file named by an option
// is refused. To find out what was used of it, the test gives a second run an intact file with
// just that part and expects the same picture.
TEST_F(InputFiles, DamagedStoredCalibrationFilesWarnAndAreUsedAsTheDriverFindsThem)
{
    const std::string in = Raw("in.raw");
    std::string gains;
    // 500 gains from 100 to 149, 1000 bytes in all, different from the unit gain of 64 so that
    // their effect can show in the picture.
    for (int i = 0; i < 500; ++i) gains += Le16(uint16_t(100 + i % 50));
    std::string records;
    // The bound is inclusive, so this makes 100001 records, one too many. No two are alike: record
    // 1234 is the pair 236, 3.
    for (uint32_t i = 0; i <= 100000; ++i) records += Le16(uint16_t(2 + i % 1000)) + Le16(uint16_t(2 + i / 1000));
    std::string fullGains = gains;
    while (fullGains.size() < 2 * kFrameBytes) fullGains += Le16(64);  // the rest of the map keeps unit gain

    struct Case {
        std::string name;                              // in the state's SystemRoot
        std::function<void(const std::string&)> make;  // makes it at the path
        std::string warning;                           // "" for none
        std::string option;                            // --gain-map or --bad-pixels, "" for none,
        std::string equivalent;                        // given what the driver reads of the stored file
    };
    const std::string stored = Path("stored/SystemRoot/");
    // The equivalent is the part taken as read: two whole records out of 10 bytes, the first
    // 100000 out of 100001, and short gains filled up with unit gain. A folder in place of the
    // file counts as no calibration, so that case passes no option. The last case is a sound file,
    // which must not cause a warning.
    const Case cases[] = {
        {"KSTX_1280.dat", [&](const std::string& p) { WriteText(p, gains); },
         "gain map '" + stored + "KSTX_1280.dat' holds 1000 bytes, expected 2621440 for 1280x1024", "--gain-map",
         fullGains},
        {"KSTX_1280.dat", [](const std::string& p) { fs::create_directory(p); },
         "gain map '" + stored + "KSTX_1280.dat' is a folder, not a file", "", ""},
        {"KSTX_1280.bpt", [&](const std::string& p) { WriteText(p, records.substr(0, 10)); },
         "bad-pixel list '" + stored + "KSTX_1280.bpt' holds 10 bytes, not a whole number of 4-byte records",
         "--bad-pixels", records.substr(0, 8)},
        {"KSTX_1280.bpt", [&](const std::string& p) { WriteText(p, records); },
         "bad-pixel list '" + stored + "KSTX_1280.bpt' holds 400004 bytes, more than the 400000 of the 100000 records",
         "--bad-pixels", records.substr(0, 400000)},
        {"KSTX_1280.dat", [&](const std::string& p) { WriteText(p, fullGains); }, "", "--gain-map", fullGains},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning.empty() ? c.name : c.warning);
        fs::remove_all(Path("stored"));
        fs::create_directories(stored);
        c.make(stored + c.name);
        // Runs on the state that holds the damaged file. The second run gets the same input and
        // settings but a state of its own, so the two differ only in where the calibration comes
        // from.
        ToolRun r =
            Guarded({"process", in, "--size", "1280x1024", "--set", "LightAVG=1", "-o", Path("stored.bmp")}, "stored");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        if (c.warning.empty())
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find("bayercam: warning: " + c.warning), std::string::npos) << r.err;

        std::vector<std::string> args = {"process", in,           "--size", "1280x1024",
                                         "--set",   "LightAVG=1", "-o",     Path("given.bmp")};
        if (!c.option.empty()) {
            WriteText(Path("equivalent"), c.equivalent);
            args.insert(args.end(), {c.option, Path("equivalent")});
        }
        ToolRun g = Guarded(args, "given");
        ASSERT_EQ(g.exitCode, 0) << g.err;
        EXPECT_TRUE(ReadText(Path("stored.bmp")) == ReadText(Path("given.bmp")));
    }
}

TEST_F(InputFiles, CaptureAndCalibrateWarnAboutDamagedCalibrationFiles)
{
    fs::create_directories(Path("state/SystemRoot"));
    // Six bytes are one and a half records. The name goes with the 640x480 format that both
    // commands below ask for.
    WriteText(Path("state/SystemRoot/KSTX_640.bpt"), std::string(6, '\x02'));
    const std::string warning =
        "bayercam: warning: bad-pixel list '" + Path("state/SystemRoot/KSTX_640.bpt") + "' holds 6 bytes";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"capture", "--format", "640x480", "--count", "1", "-o", Path("pics")},
          std::vector<std::string>{"calibrate", "white-balance", "--format", "640x480"}}) {
        SCOPED_TRACE(args[0]);
        ToolRun r = Bayercam(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    }
}

// The run must stop with a single line of explanation and neither repair, replace nor add anything
// in the state folder.
TEST_F(InputFiles, ProcessNamesTheUsersBadRegistryStoreAndLeavesItAsItWas)
{
    const std::string in = Raw("in.raw"), store = Path("state/registry.store");
    struct Case {
        std::function<void()> make;
        std::string message;
        bool needsPermissions;
    };
    const Case cases[] = {
        {[&] { fs::create_directories(store); }, "registry store '" + store + "' is a folder, not a file", false},
        {[&] { WriteText(store, "not a store\n"); },
         "registry store '" + store + "' is damaged (line 1: not a registry store of version 1)", false},
        {[&] { ASSERT_EQ(mkfifo(store.c_str(), 0600), 0); }, "registry store '" + store + "' is not a regular file",
         false},
        {[&] {
             // Written before the permissions are taken away, since afterwards the file could not
             // be opened for writing either.
             WriteText(store, "not a store\n");
             fs::permissions(store, fs::perms::none);
         },
         "registry store '" + store + "' cannot be opened: Permission denied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.needsPermissions && geteuid() == 0) continue;  // root reads any file
        fs::remove_all(Path("state"));
        fs::create_directories(Path("state"));
        c.make();
        // Listed before the run so that a lock, backup or temporary file left beside the store
        // would be noticed as well.
        const std::vector<std::string> before = Listing(Path("state"));
        // Only a regular, readable store is read here: opening the FIFO would block, and the one
        // without permissions cannot be opened. An empty content then means there is nothing to
        // compare after the run.
        const bool regular = fs::is_regular_file(store);
        const std::string content = regular && !c.needsPermissions ? ReadText(store) : "";

        ToolRun r = Guarded({"process", in, "--size", "1280x1024", "-o", Path("p.png")});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err, "bayercam: " + c.message + "\n");
        EXPECT_EQ(Listing(Path("state")), before);
        if (!content.empty()) {
            EXPECT_EQ(ReadText(store), content);
        }
        EXPECT_FALSE(fs::exists(Path("p.png")));
    }
}

}  // namespace
