// bayercamsrc in real pipelines (the plugin from the build, found through
// GST_PLUGIN_PATH), read through appsink and the bus as an application
// reads them.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temporary_folder.h"
#include "tests/support/text_files.h"

#ifdef BAYERCAM_HAVE_OPENCV
#include <opencv2/videoio.hpp>
#endif

// A library constructor of a plugin that the registry scan loads in this
// process keeps a block of glib's for good, which LeakSanitizer counts as a
// leak; nothing of ours runs in one. glib has no frame pointers: the full
// unwinder finds the constructor below g_malloc.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dl_init\n";
}
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

namespace {

namespace fs = std::filesystem;

class Bayercamsrc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The plugin of this build, in a registry of its own, scanned in this
        // process (the scanner helper could not load a sanitized plugin).
        setenv("GST_PLUGIN_PATH", BAYERCAM_GST_PLUGIN_DIR, 1);
        setenv("GST_REGISTRY", BAYERCAM_GST_REGISTRY, 1);
        setenv("GST_REGISTRY_FORK", "no", 1);
        gst_init(nullptr, nullptr);
    }
    void TearDown() override { Close(); }

    // Starts `description` (its appsink named "out") playing, the sink
    // taking sinkCaps when given; the state folder is the test's own.
    void Play(const std::string& description, const std::string& sinkCaps = "")
    {
        Close();
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(description.c_str(), &error);
        ASSERT_EQ(error, nullptr) << error->message;
        sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        if (!sinkCaps.empty()) {
            // Set once linked, so the stream refuses caps at negotiation, as
            // an application's sink does, not the parser at the link.
            GstCaps* caps = gst_caps_from_string(sinkCaps.c_str());
            g_object_set(sink_, "caps", caps, nullptr);
            gst_caps_unref(caps);
        }
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    std::string Source(const std::string& properties = "") const
    {
        return "bayercamsrc name=src state=" + State() + " " + properties;
    }
    std::string State() const { return folder_.Path() + "/state"; }

    // The next sample, or null after 10 s or at the end of the stream.
    GstSample* Pull() { return gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 10 * GST_SECOND); }

    // The first ERROR or EOS on the bus within 10 s; for an error, its
    // message with the details.
    std::pair<GstMessageType, std::string> End()
    {
        GstBus* bus = gst_element_get_bus(pipeline_);
        GstMessage* message =
            gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        gst_object_unref(bus);
        if (!message) return {GST_MESSAGE_UNKNOWN, "nothing within 10 s"};
        std::string text;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(message, &error, &debug);
            text = std::string(error->message) + " (" + (debug ? debug : "") + ")";
            g_error_free(error);
            g_free(debug);
        }
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        gst_message_unref(message);
        return {type, text};
    }

    GstElement* Element(const char* name) { return gst_bin_get_by_name(GST_BIN(pipeline_), name); }

    // Stops the pipeline: the element closes the camera and the driver stores the settings.
    void Close()
    {
        if (sink_) gst_object_unref(sink_);
        sink_ = nullptr;
        if (!pipeline_) return;
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
    }

    // Runs the tool on the test's state folder; returns what it printed.
    std::string Bayercam(const std::string& arguments)
    {
        const std::string command = std::string(BAYERCAM_BINARY) + " --state " + State() + " " + arguments;
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
            pclose(pipe);
        }
        return out;
    }

    support::TemporaryFolder folder_{"bayercamsrc"};
    GstElement* pipeline_ = nullptr;
    GstElement* sink_ = nullptr;
};

struct Caps {
    int width = 0, height = 0, rateNumerator = 0, rateDenominator = 0;
    std::string format;
};
Caps CapsOf(GstSample* sample)
{
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    Caps caps;
    gst_structure_get_int(s, "width", &caps.width);
    gst_structure_get_int(s, "height", &caps.height);
    gst_structure_get_fraction(s, "framerate", &caps.rateNumerator, &caps.rateDenominator);
    caps.format = gst_structure_get_string(s, "format");
    return caps;
}

TEST_F(Bayercamsrc, NegotiatesEachSizeOfThePinAsBgrAtItsRateAndRefusesAnother)
{
    struct Case {
        const char* caps;   // what the sink takes; "" anything
        int width, height;  // 0: refused
    };
    const Case cases[] = {
        {"", 1280, 1024},
        {"video/x-raw,width=1024,height=768", 1024, 768},
        {"video/x-raw,width=800,height=600", 800, 600},
        {"video/x-raw,width=640,height=480", 640, 480},
        {"video/x-raw,width=320,height=240", 0, 0},
        {"video/x-raw,format=RGB", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caps);
        Play(Source() + " ! appsink name=out", c.caps);
        if (c.width == 0) {
            auto [type, text] = End();
            EXPECT_EQ(type, GST_MESSAGE_ERROR);
            EXPECT_NE(text.find("not-negotiated"), std::string::npos) << text;
            continue;
        }
        GstSample* sample = Pull();
        ASSERT_NE(sample, nullptr);
        const Caps caps = CapsOf(sample);
        EXPECT_EQ(caps.format, "BGR");
        EXPECT_EQ(caps.width, c.width);
        EXPECT_EQ(caps.height, c.height);
        EXPECT_EQ(caps.rateNumerator, 40);
        EXPECT_EQ(caps.rateDenominator, 1);
        EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(sample)), size_t(3 * c.width * c.height));
        gst_sample_unref(sample);
    }
}

TEST_F(Bayercamsrc, BuffersCarryThePresentationTimesWithADiscontAfterADrop)
{
    Play(Source("num-buffers=12") + " ! video/x-raw,width=640,height=480 ! appsink name=out sync=false");
    GstClockTime lastPts = GST_CLOCK_TIME_NONE;
    guint64 lastOffset = 0;
    int buffers = 0;
    while (GstSample* sample = Pull()) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        const guint64 offset = GST_BUFFER_OFFSET(buffer);
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(pts));
        EXPECT_EQ(GST_BUFFER_DURATION(buffer), 25 * GST_MSECOND);
        EXPECT_EQ(GST_BUFFER_OFFSET_END(buffer), offset + 1);
        if (buffers > 0) {
            EXPECT_GT(pts, lastPts);
            EXPECT_GT(offset, lastOffset);
            // A frame time without a frame is a gap the next buffer tells of.
            EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT), offset > lastOffset + 1)
                << "offset " << lastOffset << " then " << offset;
        }
        lastPts = pts;
        lastOffset = offset;
        ++buffers;
        gst_sample_unref(sample);
    }
    EXPECT_EQ(buffers, 12) << "num-buffers";
    EXPECT_EQ(End().first, GST_MESSAGE_EOS);
}

TEST_F(Bayercamsrc, ASettingWrittenWhilePlayingReachesTheFramesAndIsStoredAtTheStop)
{
    Play(Source() + " ! video/x-raw,width=640,height=480 ! appsink name=out sync=false max-buffers=2 drop=true");
    GstSample* before = Pull();
    ASSERT_NE(before, nullptr);
    GstElement* src = Element("src");
    g_object_set(src, "gamma", 32u, nullptr);
    guint gamma = 0;
    g_object_get(src, "gamma", &gamma, nullptr);
    EXPECT_EQ(gamma, 32u) << "read back from the camera while playing";
    gst_object_unref(src);

    // Some frame after the write shows it: a steeper curve, another picture.
    GstMapInfo old;
    gst_buffer_map(gst_sample_get_buffer(before), &old, GST_MAP_READ);
    bool changed = false;
    for (int i = 0; i < 40 && !changed; ++i) {
        GstSample* sample = Pull();
        ASSERT_NE(sample, nullptr);
        GstMapInfo now;
        gst_buffer_map(gst_sample_get_buffer(sample), &now, GST_MAP_READ);
        changed = now.size == old.size && std::memcmp(now.data, old.data, old.size) != 0;
        gst_buffer_unmap(gst_sample_get_buffer(sample), &now);
        gst_sample_unref(sample);
    }
    gst_buffer_unmap(gst_sample_get_buffer(before), &old);
    gst_sample_unref(before);
    EXPECT_TRUE(changed) << "no frame showed the new gamma";
    Close();
    EXPECT_EQ(Bayercam("get Gamma"), "Gamma: 32\n");
}

TEST_F(Bayercamsrc, ACameraThatFailsEndsTheStreamWithTheToolsMessage)
{
    // Another process holding the state folder.
    const pid_t tool = fork();
    if (tool == 0) {
        freopen("/dev/null", "w", stdout);
        execl(BAYERCAM_BINARY, BAYERCAM_BINARY, "--state", State().c_str(), "capture", "--count", "0", "--format",
              "640x480", "-o", "-", nullptr);
        _exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(fs::path(State()) / "lock"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Play(Source() + " ! appsink name=out");
    auto [inUse, inUseText] = End();
    EXPECT_EQ(inUse, GST_MESSAGE_ERROR);
    EXPECT_NE(inUseText.find("camera in use by PID " + std::to_string(tool) + " (capture)"), std::string::npos)
        << inUseText;
    Close();
    kill(tool, SIGINT);
    int status = 0;
    waitpid(tool, &status, 0);

    struct Case {
        std::string pipeline;
        const char* message;
    };
    const Case cases[] = {
        {Source("camera-options=\"unplug-after=0.2\"") + " ! appsink name=out", "camera removed"},
        {Source("camera-options=\"noise=nan\"") + " ! appsink name=out", "noise=nan: not a number"},
        {Source("device=usb:nonsense") + " ! appsink name=out", "usb:nonsense"},
        // The stand-in under the driver is one per process.
        {Source() + " ! appsink name=out " + "bayercamsrc state=" + State() + "-2 ! fakesink",
         "one camera per process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Play(c.pipeline);
        auto [type, text] = End();
        EXPECT_EQ(type, GST_MESSAGE_ERROR);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        Close();
    }
}

TEST_F(Bayercamsrc, OpenCvReadsTheToolsPicturesThroughGStreamer)
{
#ifndef BAYERCAM_HAVE_OPENCV
    GTEST_SKIP() << "OpenCV's videoio is not installed (libopencv-videoio-dev): VideoCapture not tried";
#else
    Bayercam("capture --count 12 --format 640x480 --encoding rgb -o " + folder_.Path() + "/tool");
    cv::VideoCapture capture(Source("num-buffers=4") + " ! video/x-raw,width=640,height=480 ! appsink",
                             cv::CAP_GSTREAMER);
    ASSERT_TRUE(capture.isOpened());
    // Each frame is one of the tool's (bottom-up there), in the camera's
    // order: no automatic setting is on, so a camera frame makes the same
    // picture in every run.
    constexpr int kWidth = 640, kHeight = 480;
    int frames = 0;
    int lastMatch = -1;
    cv::Mat frame;
    while (capture.read(frame)) {
        ASSERT_EQ(frame.cols, kWidth);
        ASSERT_EQ(frame.rows, kHeight);
        ASSERT_EQ(frame.type(), CV_8UC3);
        ++frames;
        int match = -1;
        for (int n = lastMatch + 1; n < 12 && match < 0; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "/tool/frame-%06d.rgb", n);
            const std::string bottomUp = support::ReadText(folder_.Path() + name);
            bool same = bottomUp.size() == size_t(3 * kWidth * kHeight);
            for (int row = 0; same && row < kHeight; ++row)
                same = std::memcmp(frame.ptr(row), bottomUp.data() + size_t(kHeight - 1 - row) * 3 * kWidth,
                                   3 * kWidth) == 0;
            if (same) match = n;
        }
        EXPECT_GE(match, 0) << "frame " << frames << " is none of the tool's after its frame " << lastMatch;
        if (match >= 0) lastMatch = match;
    }
    EXPECT_EQ(frames, 4);
#endif
}

}  // namespace
