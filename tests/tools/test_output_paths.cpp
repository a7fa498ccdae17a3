// End-to-end tests of what the tool does to whatever stands at a path it
// writes: a regular file is replaced whole, a symbolic link keeps being a
// link to a replaced file, a device or a FIFO is written in place, anything
// else is refused, and every failed write is a failure with its reason.
// Device nodes are made by the tests in their own folders, never the
// system's.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "tests/tools/cli_fixture.h"

namespace {

using namespace cli_test;

constexpr size_t kFrameBytes = 1280 * 1024;

// Everything written to a FIFO, read on a thread of the test. The FIFO is
// opened before the tool starts, so the tool finds its reader there.
class FifoReader {
public:
    explicit FifoReader(const std::string& path)
        : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), read_(std::async(std::launch::async, [this] {
              std::string bytes;
              // Until the writer has come and gone (poll reports no hang-up
              // before a writer first opened the FIFO), or the run has
              // ended without one.
              for (pollfd p{fd_, POLLIN, 0};;) {
                  const int ready = poll(&p, 1, 100);
                  if (ready < 0 || (ready == 0 && runEnded_)) break;
                  if (ready == 0) continue;
                  char buffer[65536];
                  const ssize_t n = read(fd_, buffer, sizeof buffer);
                  if (n == 0) break;
                  if (n > 0) bytes.append(buffer, size_t(n));
              }
              return bytes;
          }))
    {}
    ~FifoReader() { close(fd_); }
    bool Open() const { return fd_ >= 0; }
    // Once the run has ended.
    std::string Bytes()
    {
        runEnded_ = true;
        return read_.get();
    }

private:
    int fd_;
    std::atomic<bool> runEnded_ = false;
    std::future<std::string> read_;
};

// A socket bound at path, as a server leaves one in a folder.
int BindSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    return fd;
}

mode_t KindAt(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

class OutputPaths : public BayercamCli {
protected:
    // What simulate-raw writes for frame 0, the bytes every case expects.
    void SetUp() override
    {
        BayercamCli::SetUp();
        ToolRun r = Bayercam({"simulate-raw", "-o", Path("expected.raw")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        expected_ = ReadText(Path("expected.raw"));
        ASSERT_EQ(expected_.size(), kFrameBytes);
    }
    ToolRun SimulateRawTo(const std::string& path) { return Bayercam({"simulate-raw", "-o", path}); }

    std::string expected_;
};

TEST_F(OutputPaths, EachKindOfPathIsWrittenAsItsKindNeeds)
{
    const std::string out = Path("out.raw");
    struct Case {
        const char* kind;
        std::function<void()> make;        // what stands at out before the run
        std::string refusal;               // "" for a write that succeeds
        std::function<void()> checkAfter;  // what stands there, and where the bytes went
    };
    const Case cases[] = {
        {"nothing", [] {}, "", [&] { EXPECT_TRUE(ReadText(out) == expected_); }},
        {"a regular file",
         [&] {
             WriteText(out, "old");
             chmod(out.c_str(), 0604);
         },
         "",
         [&] {
             EXPECT_TRUE(ReadText(out) == expected_);
             EXPECT_EQ(fs::status(out).permissions(), fs::perms(0604)) << "the file keeps its permissions";
         }},
        {"a link to a regular file in another folder",
         [&] {
             fs::create_directory(Path("elsewhere"));
             WriteText(Path("elsewhere/target.raw"), "old");
             fs::create_symlink("elsewhere/target.raw", out);
         },
         "",
         [&] {
             EXPECT_EQ(KindAt(out), S_IFLNK);
             EXPECT_TRUE(ReadText(Path("elsewhere/target.raw")) == expected_);
             EXPECT_EQ(std::distance(fs::directory_iterator(Path("elsewhere")), {}), 1) << "no temporary file left";
         }},
        {"a chain of links",
         [&] {
             WriteText(Path("end.raw"), "old");
             fs::create_symlink(Path("end.raw"), Path("middle"));
             fs::create_symlink("middle", out);
         },
         "",
         [&] {
             EXPECT_EQ(KindAt(out), S_IFLNK);
             EXPECT_EQ(KindAt(Path("middle")), S_IFLNK);
             EXPECT_TRUE(ReadText(Path("end.raw")) == expected_);
         }},
        {"a link to nothing", [&] { fs::create_symlink("made.raw", out); }, "",
         [&] {
             EXPECT_EQ(KindAt(out), S_IFLNK);
             EXPECT_TRUE(ReadText(Path("made.raw")) == expected_);
         }},
        {"a link in a loop", [&] { fs::create_symlink("out.raw", out); }, "Too many levels of symbolic links",
         [&] { EXPECT_EQ(KindAt(out), S_IFLNK); }},
        {"a FIFO without a reader", [&] { ASSERT_EQ(mkfifo(out.c_str(), 0600), 0); }, "a FIFO with no reader",
         [&] { EXPECT_EQ(KindAt(out), S_IFIFO); }},
        {"a folder", [&] { fs::create_directory(out); }, "it is a folder, not a file",
         [&] { EXPECT_TRUE(fs::is_empty(out)); }},
        {"a socket", [&] { close(BindSocket(out)); }, "it is a socket, which the tool does not write",
         [&] { EXPECT_EQ(KindAt(out), S_IFSOCK); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove_all(out);
        fs::remove_all(Path("elsewhere"));
        c.make();
        ToolRun r = SimulateRawTo(out);
        if (c.refusal.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(r.err, "bayercam: cannot write '" + out + "': " + c.refusal + "\n");
            EXPECT_EQ(r.out, "") << "a refused write is never reported as written";
        }
        c.checkAfter();
        for (const auto& entry : fs::directory_iterator(dir_))
            EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST_F(OutputPaths, AFifoWithAReaderGetsEveryByte)
{
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FifoReader reader(fifo);
    ASSERT_TRUE(reader.Open());
    ToolRun r = SimulateRawTo(fifo);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(reader.Bytes() == expected_);
    EXPECT_EQ(KindAt(fifo), S_IFIFO);
}

// Every output of the tool goes through the one writer: through a link at
// its path, each reaches the link's target and leaves the link; the
// statistics reach standard output through a link of /proc.
TEST_F(OutputPaths, EveryOutputLeavesALinkAtItsPath)
{
    fs::create_directories(Path("targets"));
    fs::create_directories(Path("pics"));
    fs::create_directories(Path("processed"));
    ASSERT_EQ(SimulateRawTo(Path("x.raw")).exitCode, 0);
    auto linkTo = [&](const std::string& link, const std::string& target) {
        WriteText(Path("targets/" + target), "old");
        fs::create_symlink(Path("targets/" + target), Path(link));
    };
    linkTo("stats.json", "stats.json");
    // Files are named after the camera's frame numbers, and a loaded machine
    // may drop the first frames: links stand at every name the two may take.
    constexpr int kFrameNames = 10;
    for (int i = 0; i < kFrameNames; ++i) linkTo("pics/f-" + std::to_string(i) + ".bmp", "f-" + std::to_string(i) + ".bmp");
    linkTo("picture.png", "picture.png");
    linkTo("processed/x.png", "x.png");
    linkTo("frame.raw", "frame.raw");
    const std::vector<std::vector<std::string>> runs = {
        {"capture", "--count", "2", "-o", Path("pics/f-#.bmp"), "--stats-json", Path("stats.json")},
        {"process", Path("x.raw"), "--size", "1280x1024", "-o", Path("picture.png")},
        {"process", Path("x.raw"), "--size", "1280x1024", "-o", Path("processed")},
        {"simulate-raw", "-o", Path("frame.raw")},
    };
    for (const std::vector<std::string>& args : runs) {
        ToolRun r = Bayercam(args);
        ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    }
    const struct {
        const char* link;
        const char* target;
        const char* starts;
    } outputs[] = {
        {"stats.json", "stats.json", "{\"ok\": true"},
        {"picture.png", "picture.png", "\x89PNG"},
        {"processed/x.png", "x.png", "\x89PNG"},
        {"frame.raw", "frame.raw", ""},
    };
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.link);
        EXPECT_EQ(KindAt(Path(o.link)), S_IFLNK);
        const std::string written = ReadText(Path(std::string("targets/") + o.target));
        EXPECT_TRUE(written.starts_with(o.starts) && written != "old") << written.substr(0, 16);
    }
    EXPECT_TRUE(ReadText(Path("targets/frame.raw")) == expected_);
    // The two frames the capture wrote replaced their links' targets; the
    // other links still lead to what stood there.
    const nlohmann::json stats = nlohmann::json::parse(ReadText(Path("targets/stats.json")));
    EXPECT_EQ(stats["written"].size(), 2u) << stats.dump();
    for (int i = 0; i < kFrameNames; ++i) {
        const std::string name = "f-" + std::to_string(i) + ".bmp";
        SCOPED_TRACE(name);
        EXPECT_EQ(KindAt(Path("pics/" + name)), S_IFLNK);
        const bool written = std::find(stats["written"].begin(), stats["written"].end(), Path("pics/" + name)) !=
                             stats["written"].end();
        const std::string content = ReadText(Path("targets/" + name));
        EXPECT_EQ(content.starts_with("BM"), written) << content.substr(0, 16);
        if (!written) {
            EXPECT_EQ(content, "old");
        }
    }

    // Standard output as a pipe, then as a file the summary went to first.
    const std::vector<std::string> toStandardOutput = {"capture",      "--count",        "1", "-o", Path("pics"),
                                                       "--stats-json", "/proc/self/fd/1"};
    ToolRun piped = Bayercam(toStandardOutput);
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_NE(piped.out.find("\n{\"ok\": true"), std::string::npos) << piped.out;
    const ToolRun toFile = Wait(Start(toStandardOutput));
    EXPECT_EQ(toFile.exitCode, 0) << toFile.err;
    EXPECT_TRUE(toFile.out.starts_with("delivered 1, written 1")) << toFile.out;
    EXPECT_NE(toFile.out.find("\n{\"ok\": true"), std::string::npos) << toFile.out;
}

// Character device nodes in the test's folder, made as a /dev/null and a
// /dev/full are, and a block device node that is never opened.
TEST_F(OutputPaths, DeviceNodesAreWrittenInPlaceAndAFullOneFails)
{
    if (geteuid() != 0) GTEST_SKIP() << "making device nodes takes root";
    ASSERT_EQ(mknod(Path("null.raw").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    ASSERT_EQ(mknod(Path("full.raw").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    ASSERT_EQ(mknod(Path("full.json").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    ASSERT_EQ(mknod(Path("full.png").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    ASSERT_EQ(mknod(Path("block.raw").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
    fs::create_symlink("full.raw", Path("link-to-full.raw"));
    ASSERT_EQ(SimulateRawTo(Path("x.raw")).exitCode, 0);
    const std::string full = "No space left on device";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;  // on stderr
        std::string node;     // stays the device node it was
    };
    const Case cases[] = {
        {{"simulate-raw", "-o", Path("null.raw")}, 0, "", "null.raw"},
        {{"simulate-raw", "-o", Path("full.raw")}, 1, "cannot write '" + Path("full.raw") + "': " + full, "full.raw"},
        {{"capture", "--count", "1", "-o", Path("pics"), "--stats-json", Path("full.json")},
         1,
         "cannot write '" + Path("full.json") + "': " + full,
         "full.json"},
        {{"process", Path("x.raw"), "--size", "1280x1024", "-o", Path("full.png")},
         1,
         "cannot write '" + Path("full.png") + "': " + full,
         "full.png"},
        {{"simulate-raw", "-o", Path("link-to-full.raw")},
         1,
         "cannot write '" + Path("link-to-full.raw") + "': " + full,
         "full.raw"},
        {{"simulate-raw", "-o", Path("block.raw")},
         1,
         "cannot write '" + Path("block.raw") + "': it is a block device",
         "block.raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ToolRun r = Bayercam(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.exitCode != 0 && c.args[0] != "capture") {
            EXPECT_EQ(r.out, "") << "a failed write is never 'written'";
        }
        EXPECT_EQ(KindAt(Path(c.node)), c.node.starts_with("block") ? S_IFBLK : S_IFCHR);
    }
}

}  // namespace
