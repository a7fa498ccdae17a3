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
    PrintWarnings(CalibrationFileWarnings(global.statePath, width, height));
    auto settings = ParseAssignments(cmd.settings);
    Encoding encoding = cmd.encoding == "bmp" ? Encoding::Bmp : cmd.encoding == "raw" ? Encoding::Raw : Encoding::Png;
    PrepareOutput(cmd.output);

    Session session(global, cmd.camera);
    const bool terminal = isatty(STDOUT_FILENO);
    std::vector<host::Frame> stats;  // headers only
    auto started = std::chrono::steady_clock::now();
    auto lastReport = started;
    uint64_t written = 0;
    unsigned workers = std::max(2u, std::thread::hardware_concurrency() / 2);
    FrameWriter writer(encoding, width, height, workers, 64);

    host::CaptureOptions options;
    options.width = width;
    options.height = height;
    options.count = cmd.count;
    options.onRunning = [&](standin::Stream&) { ApplySettings(session.Camera(), settings); };
    options.onFrame = [&](const host::Frame& frame) {
        ++written;
        writer.Write(FramePath(cmd.output, written, EncodingExtension(encoding)), frame.data);
        host::Frame headerOnly;
        headerOnly.header = frame.header;
        headerOnly.info = frame.info;
        stats.push_back(headerOnly);
        auto now = std::chrono::steady_clock::now();
        double seconds = std::chrono::duration<double>(now - started).count();
        if (terminal) {
            std::printf("\rframes %" PRIu64 "  fps %.2f  dropped %" PRId64 "   ", written,
                        seconds > 0 ? written / seconds : 0.0, static_cast<int64_t>(frame.info.DropCount));
            std::fflush(stdout);
        } else if (now - lastReport >= std::chrono::seconds(1) || global.verbose) {
            std::printf("frames %" PRIu64 " dropped %" PRId64 " time %s\n", written,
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
    if (terminal) std::printf("\n");
    if (!cmd.statsJson.empty()) WriteStatsJson(cmd.statsJson, result, stats);
    std::printf("delivered %" PRIu64 ", dropped %" PRId64 ", %.2f fps, first %s, last %s (%ux%u %s in %s)\n",
                result.delivered, result.dropped, result.fps, FormatSeconds(result.firstTime).c_str(),
                FormatSeconds(result.lastTime).c_str(), width, height, cmd.encoding.c_str(), cmd.output.c_str());
    if (!result.ok) {
        std::fprintf(stderr, "bayercam: capture failed: %s\n", result.error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace tools
