// capture: stream frames from the camera and write each delivered frame.
#include "tools/bayercam/commands.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <thread>

#include "host/capture_graph.h"
#include "tools/bayercam/frame_writer.h"
#include "tools/bayercam/image_files.h"
#include "tools/bayercam/session.h"
#include "tools/bayercam/stop_signals.h"

namespace tools {

namespace {

void WriteStatsJson(const std::string& path, const host::CaptureResult& result, const std::vector<host::Frame>& frames) {
    std::ostringstream json;
    json << "{\"delivered\": " << result.delivered << ", \"dropped\": " << result.dropped << ", \"fps\": " << result.fps
         << ", \"frames\": [";
    for (size_t i = 0; i < frames.size(); ++i) {
        const host::Frame& f = frames[i];
        json << (i ? ", " : "") << "{\"PictureNumber\": " << f.info.PictureNumber
             << ", \"DropCount\": " << f.info.DropCount << ", \"PresentationTime\": " << f.header.PresentationTime.Time
             << ", \"Duration\": " << f.header.Duration << ", \"OptionsFlags\": " << f.header.OptionsFlags
             << ", \"DataUsed\": " << f.header.DataUsed << "}";
    }
    json << "]}\n";
    std::string text = json.str();
    WriteFileAtomically(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

// ------------------------------------------------------------ capture
int RunCapture(const GlobalOptions& global, const CaptureCommand& cmd) {
    auto [width, height] = ParseSize(cmd.format);
    auto settings = ParseAssignments(cmd.settings);
    std::string encodingName = cmd.encoding;
    if (encodingName == "raw") {
        std::fprintf(stderr, "bayercam: warning: --encoding raw writes the processed RGB buffer and is now named rgb "
                             "(files .rgb); the sensor's raw frames are --encoding bayer (files .raw)\n");
        encodingName = "rgb";
    }
    const Encoding encoding = CaptureEncoding(cmd.output, encodingName);
    PrepareOutput(cmd.output);

    StopSignals signals;
    Session session(global, cmd.camera);
    const bool terminal = isatty(STDOUT_FILENO);
    std::vector<host::Frame> stats;  // headers only
    auto started = std::chrono::steady_clock::now();
    auto lastReport = started;
    uint64_t delivered = 0;
    unsigned workers = std::max(2u, std::thread::hardware_concurrency() / 2);
    FrameWriter writer(encoding, width, height, workers, 64);

    host::CaptureOptions options;
    options.width = width;
    options.height = height;
    options.count = cmd.count;
    options.keepRawFrames = encoding == Encoding::Bayer;
    options.onRunning = [&](standin::Stream&) { ApplySettings(session.Camera(), settings); };
    options.stopRequested = [&] { return signals.Received() != 0; };
    options.onFrame = [&](const host::Frame& frame) {
        ++delivered;
        host::Frame headerOnly;
        headerOnly.header = frame.header;
        headerOnly.info = frame.info;
        stats.push_back(headerOnly);
        // Files carry the camera's frame numbers, so that frame N is the one
        // simulate-raw --frame N renders; a device that does not number its
        // frames gets the delivery count.
        const std::string path =
            FramePath(cmd.output, frame.cameraFrame.value_or(delivered), EncodingExtension(encoding));
        // A failed write ends the capture; its reason is the capture's error.
        if (!writer.Write(path, encoding == Encoding::Bayer ? frame.raw : frame.data)) return false;
        auto now = std::chrono::steady_clock::now();
        double seconds = std::chrono::duration<double>(now - started).count();
        if (terminal) {
            std::printf("\rframes %" PRIu64 "  fps %.2f  dropped %" PRId64 "   ", delivered,
                        seconds > 0 ? delivered / seconds : 0.0, static_cast<int64_t>(frame.info.DropCount));
            std::fflush(stdout);
        } else if (now - lastReport >= std::chrono::seconds(1) || global.verbose) {
            std::printf("frames %" PRIu64 " dropped %" PRId64 " time %s\n", delivered,
                        static_cast<int64_t>(frame.info.DropCount), FormatSeconds(frame.header.PresentationTime.Time).c_str());
            lastReport = now;
        }
        return true;
    };
    host::CaptureResult result = host::Capture(session.Camera(), options);
    std::string writeError = writer.Finish();
    if (!writeError.empty() && result.ok) {
        result.ok = false;
        result.error = writeError;
    }
    const bool interrupted = signals.Received() && result.ok;
    if (interrupted) {
        result.ok = false;
        result.error = "interrupted by " + signals.ReceivedName();
    }
    if (terminal) std::printf("\n");
    if (!cmd.statsJson.empty()) WriteStatsJson(cmd.statsJson, result, stats);
    const std::vector<std::string> written = writer.Written();
    std::printf("delivered %" PRIu64 ", written %zu, dropped %" PRId64 ", %.2f fps, first %s, last %s (%ux%u %s in %s)\n",
                result.delivered, written.size(), result.dropped, result.fps, FormatSeconds(result.firstTime).c_str(),
                FormatSeconds(result.lastTime).c_str(), width, height, EncodingName(encoding).c_str(), cmd.output.c_str());
    if (!result.ok) {
        std::fprintf(stderr, "bayercam: capture %s%s\n", interrupted ? "" : "failed: ", result.error.c_str());
        return signals.Received() ? signals.ExitCode() : 1;
    }
    return 0;
}

}  // namespace tools
