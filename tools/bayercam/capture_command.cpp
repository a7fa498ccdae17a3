// capture: stream frames from the camera and write each delivered frame.
#include "tools/bayercam/commands.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "host/frame_rows.h"
#include "tools/bayercam/embedded_camera.h"
#include "tools/bayercam/frame_writer.h"
#include "tools/bayercam/image_files.h"
#include "tools/bayercam/output_files.h"
#include "tools/bayercam/stop_signals.h"

namespace tools {

namespace {

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// What the driver said of a delivered frame, for --stats-json.
struct FrameRecord {
    int64_t pictureNumber, dropCount, presentationTime, duration;
    uint32_t optionsFlags;
    size_t dataUsed;
    std::optional<uint64_t> cameraFrame;
};

struct CaptureOutcome {
    bool ok = false;
    std::string error;
    uint64_t delivered = 0;
    int64_t dropped = 0;                  // the driver's drop count at the stop
    int64_t firstTime = 0, lastTime = 0;  // presentation times of the first and last frame
    double fps = 0;
};

// What a capture delivered, frame by frame, with the files it wrote.
// PresentationTime and Duration are in the driver's 100 ns units.
void WriteStatsJson(const std::string& path, const CaptureOutcome& result, const std::vector<FrameRecord>& frames,
                    const std::vector<std::string>& written)
{
    std::ostringstream json;
    json << "{\"ok\": " << (result.ok ? "true" : "false")
         << ", \"error\": " << (result.ok ? "null" : JsonString(result.error)) << ", \"time_unit\": \"100 ns\""
         << ", \"delivered\": " << result.delivered << ", \"dropped\": " << result.dropped << ", \"fps\": ";
    if (result.fps > 0)
        json << result.fps;
    else
        json << "null";
    json << ", \"written\": [";
    for (size_t i = 0; i < written.size(); ++i) json << (i ? ", " : "") << JsonString(written[i]);
    json << "], \"frames\": [";
    for (size_t i = 0; i < frames.size(); ++i) {
        const FrameRecord& f = frames[i];
        json << (i ? ", " : "") << "{\"PictureNumber\": " << f.pictureNumber << ", \"DropCount\": " << f.dropCount
             << ", \"PresentationTime\": " << f.presentationTime << ", \"Duration\": " << f.duration
             << ", \"OptionsFlags\": " << f.optionsFlags << ", \"DataUsed\": " << f.dataUsed << ", \"CameraFrame\": ";
        if (f.cameraFrame)
            json << *f.cameraFrame;
        else
            json << "null";
        json << "}";
    }
    json << "]}\n";
    std::string text = json.str();
    WriteOutputFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// ", 39.95 fps" once there is a rate to show.
std::string RateText(double fps)
{
    if (fps <= 0) return "";
    char text[32];
    std::snprintf(text, sizeof text, ", %.2f fps", fps);
    return text;
}

}  // namespace

// ------------------------------------------------------------ capture
int RunCapture(const GlobalOptions& global, const CaptureCommand& cmd)
{
    auto [width, height] = ParseSize(cmd.format);
    CheckPinSize(width, height);
    // Checked before the camera is opened: a mistake is a usage error, whoever holds the camera.
    std::vector<std::pair<host::SettingInfo, uint32_t>> settings;
    for (const std::string& text : cmd.settings) settings.push_back(ParseSettingValue(text));
    std::string encodingName = cmd.encoding;
    if (encodingName == "raw") {
        std::fprintf(stderr,
                     "bayercam: warning: --encoding raw writes the processed RGB buffer and is now named rgb "
                     "(files .rgb); the sensor's raw frames are --encoding bayer (files .raw)\n");
        encodingName = "rgb";
    }
    const Encoding encoding =
        CaptureEncoding(cmd.output, encodingName.empty() ? std::nullopt : EncodingNamed(encodingName));
    if (cmd.topDown && encoding != Encoding::Rgb)
        throw UsageError("--top-down applies to --encoding rgb: the other encodings keep their own row order");
    const bool toStandardOutput = cmd.output == kStandardOutput;
    if (!toStandardOutput) PrepareOutput(cmd.output);
    // With frames on stdout, the summary goes with the progress to stderr.
    FILE* const summary = toStandardOutput ? stderr : stdout;
    const std::string total = cmd.count == 0 ? "" : "/" + std::to_string(cmd.count);
    PrintWarnings(CalibrationFileWarnings(global.statePath, width, height));

    StopSignals signals;
    std::unique_ptr<bayercam::EmbeddedCamera> camera = OpenCamera(global, cmd.camera, "capture");
    // Progress goes to stderr, so that stdout holds only the summary (or the frames).
    const bool terminal = isatty(STDERR_FILENO);
    std::vector<FrameRecord> stats;
    auto lastReport = std::chrono::steady_clock::now();
    CaptureOutcome result;
    // One writer keeps a stream of frames in order.
    unsigned workers = toStandardOutput ? 1 : std::max(2u, std::thread::hardware_concurrency() / 2);
    FrameWriter writer(encoding, width, height, workers, toStandardOutput ? 8 : 64);
    std::vector<uint8_t> reversed;

    for (const auto& [setting, value] : settings) camera->Set(setting.name, value);  // applied once the pin runs
    bayercam::StreamOptions options;
    options.width = width;
    options.height = height;
    options.count = cmd.count;
    options.keepRawFrames = encoding == Encoding::Bayer;
    camera->Start(options);
    bayercam::Frame frame;
    uint64_t& delivered = result.delivered;
    while (signals.Received() == 0) {
        const bayercam::EmbeddedCamera::Wait got = camera->NextFrame(&frame, 100);
        if (got == bayercam::EmbeddedCamera::Wait::Timeout) continue;
        if (got == bayercam::EmbeddedCamera::Wait::Ended) break;
        ++delivered;
        if (!cmd.statsJson.empty())
            stats.push_back({frame.pictureNumber, frame.dropCount, frame.presentationTime, frame.duration,
                             frame.optionsFlags, frame.pixels.size(), frame.cameraFrame});
        // Files carry the camera's frame numbers, so that frame N is the one
        // simulate-raw --frame N renders; a device that does not number its
        // frames gets the delivery count.
        const std::string path = toStandardOutput ? "/dev/stdout"
                                                  : FramePath(cmd.output, frame.cameraFrame.value_or(delivered),
                                                              EncodingExtension(encoding));
        std::vector<uint8_t>* bytes = encoding == Encoding::Bayer ? &frame.raw : &frame.pixels;
        if (cmd.topDown) {
            reversed.resize(frame.pixels.size());
            host::ReverseRows(frame.pixels, 3 * size_t(width), reversed);
            bytes = &reversed;
        }
        // A failed write ends the capture; its reason is the capture's error.
        if (!writer.Write(path, std::move(*bytes))) break;

        const int64_t time = frame.presentationTime;
        if (delivered == 1) result.firstTime = time;
        result.lastTime = time;
        const auto now = std::chrono::steady_clock::now();
        const int64_t dropped = frame.dropCount;
        if (terminal) {
            std::fprintf(stderr, "\rframes %" PRIu64 "%s%s, dropped %" PRId64 "   ", delivered, total.c_str(),
                         RateText(bayercam::FramesPerSecond(delivered, result.firstTime, time)).c_str(), dropped);
        } else if (now - lastReport >= std::chrono::seconds(1) || global.verbose) {
            std::fprintf(stderr, "frames %" PRIu64 "%s, dropped %" PRId64 ", time %s\n", delivered, total.c_str(),
                         dropped, FormatSeconds(time).c_str());
            lastReport = now;
        }
    }
    const bayercam::StreamEnd end = camera->Stop();
    result.error = end.error;
    result.ok = end.error.empty();
    result.dropped = end.dropped;
    result.fps = bayercam::FramesPerSecond(delivered, result.firstTime, result.lastTime);
    if (terminal && delivered > 0) std::fprintf(stderr, "\n");
    std::string writeError = writer.Finish();
    // A reader that has what it wanted (ffmpeg -frames:v N, head -c) ends
    // the capture as --count does.
    const bool readerClosed = writer.OutputClosedByReader();
    if (readerClosed) writeError.clear();
    if (!writeError.empty() && result.ok) {
        result.ok = false;
        result.error = writeError;
    }
    const bool interrupted = signals.Received() && result.ok;
    if (interrupted) {
        result.ok = false;
        result.error = "interrupted by " + signals.ReceivedName();
    }
    const int failureCode = signals.Received() ? signals.ExitCode() : 1;
    const std::vector<std::string> written = writer.Written();
    std::string times;
    if (result.delivered > 0)
        times = ", first " + FormatSeconds(result.firstTime) + ", last " + FormatSeconds(result.lastTime);
    std::fprintf(summary, "delivered %" PRIu64 ", written %zu, dropped %" PRId64 "%s%s (%ux%u %s in %s)\n",
                 result.delivered, written.size(), result.dropped, RateText(result.fps).c_str(), times.c_str(), width,
                 height, EncodingName(encoding).c_str(), cmd.output.c_str());
    std::fflush(summary);
    if (readerClosed) std::fprintf(stderr, "bayercam: capture ended: the reader closed standard output\n");
    if (!result.ok)
        std::fprintf(stderr, "bayercam: capture %s%s\n", interrupted ? "" : "failed: ", result.error.c_str());
    if (!cmd.statsJson.empty()) {
        try {
            WriteStatsJson(cmd.statsJson, result, stats, written);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bayercam: %s\n", e.what());
            return failureCode;
        }
    }
    return result.ok ? 0 : failureCode;
}

}  // namespace tools
