#include "tools/bayercam/commands.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "host/capture_graph.h"
#include "host/raw_playback.h"
#include "host/settings_table.h"
#include "tools/bayercam/frame_writer.h"
#include "tools/bayercam/image_files.h"

namespace fs = std::filesystem;

namespace tools {

// ------------------------------------------------------------ parsing
std::pair<uint32_t, uint32_t> ParseSize(const std::string& text) {
    unsigned w = 0, h = 0;
    char x = 0, extra = 0;
    if (std::sscanf(text.c_str(), "%u%c%u%c", &w, &x, &h, &extra) != 3 || (x != 'x' && x != 'X') || w == 0 ||
        h == 0)
        throw UsageError("size '" + text + "' is not WIDTHxHEIGHT (for example 1280x1024)");
    return {w, h};
}

static uint32_t ParseNumber(const std::string& name, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const char* s = text.c_str();
    bool negative = !text.empty() && text[0] == '-';
    unsigned long long v = std::strtoull(negative ? s + 1 : s, &end, 0);
    if (text.empty() || text == "-" || *end != '\0' || errno == ERANGE || v > 0xFFFFFFFFull ||
        (negative && v > 0x80000000ull))
        throw UsageError("value '" + text + "' for " + name + " is not a 32-bit number");
    return negative ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
}

std::pair<uint32_t, uint32_t> ParseAssignment(const std::string& text) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) throw UsageError("'" + text + "' is not NAME=VALUE");
    std::string name = text.substr(0, eq);
    auto setting = host::FindSetting(name);
    if (!setting) throw UsageError("unknown setting '" + name + "' (bayercam controls lists them)");
    if (setting->kind == host::SettingKind::Data16)
        throw UsageError("CameraData takes 16 bytes and cannot be set from the command line");
    return {setting->id, ParseNumber(setting->name, text.substr(eq + 1))};
}

std::string FramePath(const std::string& output, uint64_t n, const std::string& extension) {
    size_t hash = output.find('#');
    if (hash != std::string::npos) {
        size_t run = output.find_first_not_of('#', hash);
        size_t width = (run == std::string::npos ? output.size() : run) - hash;
        char number[32];
        std::snprintf(number, sizeof number, "%0*" PRIu64, static_cast<int>(width), n);
        return output.substr(0, hash) + number + (run == std::string::npos ? "" : output.substr(run));
    }
    char name[64];
    std::snprintf(name, sizeof name, "frame-%06" PRIu64 ".%s", n, extension.c_str());
    return (fs::path(output) / name).string();
}

// ------------------------------------------------------------ sessions
namespace {

// One bring-up of the driver against the simulated camera.
class Session {
public:
    Session(const GlobalOptions& global, const CameraSetup& setup) {
        host::StartPlatform(host::StateFolder{global.statePath}, standin::ClockMode::Real);
        sim_ = MakeSimulatedCamera(setup);
        std::string error;
        camera_ = host::Camera::Open(sim_->Model(), sim_->BusOptions(), &error);
        if (!camera_) throw std::runtime_error(error);
        sim_->Attach(camera_->Bus());
    }
    ~Session() {
        sim_->Detach();
        camera_.reset();
        for (const std::string& v : standin::Violations()) std::cerr << "bayercam: driver check failed: " << v << "\n";
    }
    host::Camera& Camera() { return *camera_; }

private:
    std::unique_ptr<SimulatedCamera> sim_;
    std::unique_ptr<host::Camera> camera_;
};

// The pin opened at the default format and not running: format application
// loads the stored settings, and closing saves them.
class OpenPin {
public:
    explicit OpenPin(host::Camera& camera) {
        std::string error;
        std::vector<uint8_t> format = host::IntersectFormat(camera, 1280, 1024, &error);
        if (format.empty()) throw std::runtime_error(error);
        NTSTATUS status = STATUS_SUCCESS;
        stream_ = camera.Device().OpenStream(0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &status);
        if (!stream_) throw std::runtime_error("the pin cannot be opened");
    }
    ~OpenPin() { stream_->Close(); }

private:
    std::unique_ptr<standin::Stream> stream_;
};

void CheckStatus(NTSTATUS status, const std::string& what) {
    if (!NT_SUCCESS(status)) {
        char text[32];
        std::snprintf(text, sizeof text, " (status 0x%08X)", static_cast<unsigned>(status));
        throw std::runtime_error(what + " failed" + text);
    }
}

// Reads one setting; nullopt when the driver writes nothing for it.
std::optional<uint32_t> ReadSetting(host::Camera& camera, uint32_t id) {
    const uint32_t sentinels[2] = {0xA5A5A5A5u, 0x5A5A5A5Au};
    for (uint32_t sentinel : sentinels) {
        uint32_t value = sentinel;
        CheckStatus(camera.GetSetting(id, &value), "reading setting " + std::to_string(id));
        if (value != sentinel) return value;
    }
    return std::nullopt;
}

void ApplySettings(host::Camera& camera, const std::vector<std::pair<uint32_t, uint32_t>>& settings) {
    for (auto [id, value] : settings) CheckStatus(camera.SetSetting(id, value), "setting " + std::to_string(id));
}

std::vector<std::pair<uint32_t, uint32_t>> ParseAssignments(const std::vector<std::string>& texts) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const std::string& t : texts) out.push_back(ParseAssignment(t));
    return out;
}

void PrepareOutput(const std::string& output) {
    fs::path folder = output.find('#') != std::string::npos ? fs::path(output).parent_path() : fs::path(output);
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder) || access(folder.c_str(), W_OK) != 0)
        throw std::runtime_error("cannot write to folder '" + folder.string() + "'" +
                                 (ec ? ": " + ec.message() : std::string()));
}

std::string FormatSeconds(int64_t time100ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f s", double(time100ns) / 1e7);
    return text;
}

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

// ------------------------------------------------------------ formats
int RunFormats(const GlobalOptions& global, const CameraSetup& setup) {
    Session session(global, setup);
    std::printf("Type: Video Capture\n\n");
    for (const host::VideoFormat& f : session.Camera().Formats()) {
        double interval = double(f.avgTimePerFrame) / 1e7;
        std::printf("\t[%u]: 'BGR3' (24-bit BGR 8-8-8, bottom-up)\n", f.rangeIndex);
        std::printf("\t\tSize: Discrete %ux%u\n", f.width, f.height);
        std::printf("\t\t\tInterval: Discrete %.3fs (%.3f fps)\n", interval, interval > 0 ? 1.0 / interval : 0.0);
        std::printf("\t\t\tImage size: %u bytes\n", f.imageBytes);
    }
    return 0;
}

// ------------------------------------------------------------ controls
int RunControls(const GlobalOptions& global, const CameraSetup& setup) {
    Session session(global, setup);
    OpenPin pin(session.Camera());
    for (const host::SettingInfo& s : host::Settings()) {
        std::string value;
        if (s.kind == host::SettingKind::Unused) {
            value = "-";
        } else if (s.kind == host::SettingKind::Data16) {
            uint8_t data[16] = {};
            CheckStatus(session.Camera().GetCameraData(data), "reading CameraData");
            char hex[3];
            for (uint8_t b : data) {
                std::snprintf(hex, sizeof hex, "%02x", b);
                value += hex;
            }
        } else {
            auto v = ReadSetting(session.Camera(), s.id);
            value = v ? std::to_string(*v) : "(none)";
        }
        std::printf("%24s 0x%02x (%s)%*s: default=%" PRId64 " value=%s\n", s.name, s.id,
                    host::KindName(s.kind).c_str(), static_cast<int>(9 - host::KindName(s.kind).size()), "",
                    s.defaultValue, value.c_str());
    }
    return 0;
}

// ------------------------------------------------------------ get, set
int RunGet(const GlobalOptions& global, const CameraSetup& setup, const std::vector<std::string>& names) {
    std::vector<host::SettingInfo> wanted;
    for (const std::string& n : names) {
        auto s = host::FindSetting(n);
        if (!s) throw UsageError("unknown setting '" + n + "' (bayercam controls lists them)");
        wanted.push_back(*s);
    }
    Session session(global, setup);
    OpenPin pin(session.Camera());
    for (const host::SettingInfo& s : wanted) {
        if (s.kind == host::SettingKind::Data16) {
            uint8_t data[16] = {};
            CheckStatus(session.Camera().GetCameraData(data), "reading CameraData");
            std::printf("%s:", s.name);
            for (uint8_t b : data) std::printf(" %02x", b);
            std::printf("\n");
            continue;
        }
        auto v = ReadSetting(session.Camera(), s.id);
        if (v)
            std::printf("%s: %u\n", s.name, *v);
        else
            std::printf("%s: (none)\n", s.name);
    }
    return 0;
}

int RunSet(const GlobalOptions& global, const CameraSetup& setup, const std::vector<std::string>& assignments) {
    auto settings = ParseAssignments(assignments);
    Session session(global, setup);
    OpenPin pin(session.Camera());
    ApplySettings(session.Camera(), settings);
    return 0;  // closing the pin stores the settings
}

// ------------------------------------------------------------ calibrate
int RunCalibrate(const GlobalOptions& global, const CalibrateCommand& cmd) {
    auto [width, height] = ParseSize(cmd.format);
    CameraSetup setup = cmd.camera;
    const bool defaultScene = setup.scene == "chart";
    if (defaultScene) setup.scene = cmd.kind == "bad-pixels" ? "dark" : "flat";
    Session session(global, setup);
    host::Camera& camera = session.Camera();
    const std::string root = host::StateFolder{global.statePath}.SystemRoot();
    const std::string widthName = CalibrationWidthName(width);
    const std::string datFile = root + "/KSTX_" + widthName + ".dat";
    const std::string bptFile = root + "/KSTX_" + widthName + ".bpt";

    uint32_t requestId = 0;
    if (cmd.kind == "flat-field") requestId = 31;
    if (cmd.kind == "bad-pixels") requestId = 30;
    if (cmd.kind == "white-balance") requestId = 1;
    if (cmd.kind == "shading") requestId = 32;
    std::error_code ec;
    if (cmd.kind == "flat-field") fs::remove(datFile, ec);
    if (cmd.kind == "bad-pixels") fs::remove(bptFile, ec);

    uint64_t framesAfterDone = 0;
    host::CaptureOptions options;
    options.width = width;
    options.height = height;
    options.count = 60;
    options.onRunning = [&](standin::Stream&) { CheckStatus(camera.SetSetting(requestId, 1), "starting the calibration"); };
    options.onFrame = [&](const host::Frame&) {
        bool done = false;
        if (cmd.kind == "flat-field")
            done = fs::exists(datFile) && fs::file_size(datFile) == 2ull * width * height;
        else
            done = ReadSetting(camera, requestId).value_or(1) == 0;
        if (done) ++framesAfterDone;
        return framesAfterDone < 2;  // one more frame shows the result applied
    };
    host::CaptureResult result = host::Capture(camera, options);
    if (!result.ok) throw std::runtime_error("calibration capture failed: " + result.error);
    if (framesAfterDone == 0) throw std::runtime_error(cmd.kind + " calibration did not finish within 60 frames");

    if (cmd.kind == "flat-field") {
        std::printf("flat-field gain map written: %s (%ju bytes); turn it on with: bayercam set LightAVG=1\n",
                    datFile.c_str(), static_cast<uintmax_t>(fs::file_size(datFile)));
    } else if (cmd.kind == "bad-pixels") {
        uintmax_t bytes = fs::exists(bptFile) ? fs::file_size(bptFile) : 0;
        std::printf("bad pixels found: %ju, list written: %s (%ju bytes)\n", bytes / 4, bptFile.c_str(), bytes);
    } else if (cmd.kind == "white-balance") {
        auto r = ReadSetting(camera, 8), g = ReadSetting(camera, 10), b = ReadSetting(camera, 9);
        auto show = [](std::optional<uint32_t> v) { return v ? std::to_string(*v) : std::string("(none)"); };
        std::printf("white balance gains: R_Gain=%s G_Gain=%s B_Gain=%s (stored)\n", show(r).c_str(), show(g).c_str(),
                    show(b).c_str());
    } else {
        std::printf("shading tables rebuilt from the current frame; they apply while ShadingCorrection=1 and are not "
                    "stored (they last while the driver runs)\n");
    }
    return 0;
}

}  // namespace tools

// ------------------------------------------------------------ process
namespace tools {

namespace {

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read '" + path + "'");
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private copy of the state folder for one processing run, so that the
// given calibration files stand in for the stored ones and nothing the run
// saves reaches the real state.
class ScratchState {
public:
    ScratchState(const std::string& statePath, uint32_t width, const std::string& gainMap,
                 const std::string& badPixels) {
        char pattern[] = "/tmp/bayercam-process-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary folder");
        folder_.path = pattern;
        host::StateFolder real{statePath};
        fs::create_directories(folder_.SystemRoot());
        std::error_code ec;
        if (fs::exists(real.RegistryStore(), ec)) fs::copy_file(real.RegistryStore(), folder_.RegistryStore());
        if (fs::is_directory(real.SystemRoot(), ec))
            for (const auto& entry : fs::directory_iterator(real.SystemRoot()))
                if (entry.is_regular_file()) fs::copy_file(entry.path(), folder_.SystemRoot() / entry.path().filename());
        const std::string stem = folder_.SystemRoot() + "/KSTX_" + CalibrationWidthName(width);
        if (!gainMap.empty()) Replace(gainMap, stem + ".dat");
        if (!badPixels.empty()) Replace(badPixels, stem + ".bpt");
    }
    ~ScratchState() {
        std::error_code ec;
        fs::remove_all(folder_.path, ec);
    }
    const host::StateFolder& Folder() const { return folder_; }

private:
    static void Replace(const std::string& from, const std::string& to) {
        if (!fs::is_regular_file(from)) throw UsageError("calibration file '" + from + "' does not exist");
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
    host::StateFolder folder_;
};

}  // namespace

std::string CalibrationWidthName(uint32_t width) {
    for (uint32_t w : {640u, 800u, 1024u, 1280u, 1600u, 2048u, 2592u})
        if (width == w) return std::to_string(w);
    return "user";
}

int RunProcess(const GlobalOptions& global, const ProcessCommand& cmd) {
    auto [width, height] = ParseSize(cmd.size);
    auto settings = ParseAssignments(cmd.settings);
    std::vector<std::vector<uint8_t>> raws;
    for (const std::string& input : cmd.inputs) {
        raws.push_back(ReadWholeFile(input));
        if (raws.back().size() != size_t(width) * height)
            throw UsageError("raw file '" + input + "' holds " + std::to_string(raws.back().size()) +
                             " bytes, not " + std::to_string(width) + "x" + std::to_string(height) + " = " +
                             std::to_string(size_t(width) * height));
    }
    const bool single = cmd.inputs.size() == 1;
    auto encodingOf = [](const std::string& path) {
        std::string ext = fs::path(path).extension().string();
        if (ext == ".bmp") return Encoding::Bmp;
        if (ext == ".png") return Encoding::Png;
        throw UsageError("output '" + path + "' must end in .bmp or .png");
    };
    if (single) encodingOf(cmd.output);
    else PrepareOutput(cmd.output);

    ScratchState scratch(global.statePath, width, cmd.gainMap, cmd.badPixels);
    host::StartPlatform(scratch.Folder(), standin::ClockMode::Manual);
    CameraSetup setup;
    auto simulated = MakeSimulatedCamera(setup);
    standin::UsbBusOptions busOptions = simulated->BusOptions();
    busOptions.inlineCompletion = true;
    std::string error;
    auto camera = host::Camera::Open(simulated->Model(), busOptions, &error);
    if (!camera) throw std::runtime_error(error);

    host::PlaybackOptions options;
    options.width = width;
    options.height = height;
    options.afterOpen = [&] { ApplySettings(*camera, settings); };
    std::vector<host::Frame> frames = host::PlayRawFrames(*camera, options, raws, &error);
    camera.reset();
    for (const std::string& v : standin::Violations()) std::cerr << "bayercam: driver check failed: " << v << "\n";
    if (!error.empty()) throw std::runtime_error(error);

    for (size_t i = 0; i < frames.size(); ++i) {
        std::string out = single ? cmd.output
                                 : (fs::path(cmd.output) / (fs::path(cmd.inputs[i]).stem().string() + ".png")).string();
        WriteFrame(out, single ? encodingOf(out) : Encoding::Png, frames[i].data, width, height);
        if (global.verbose) std::printf("%s -> %s\n", cmd.inputs[i].c_str(), out.c_str());
    }
    return 0;
}

// ------------------------------------------------------------ simulate-raw
int RunSimulateRaw(const GlobalOptions& global, const SimulateRawCommand& cmd) {
    (void)global;
    auto [width, height] = ParseSize(cmd.format);
    auto simulated = MakeSimulatedCamera(cmd.camera);
    std::vector<uint8_t> raw = RenderRawFrame(*simulated, width, height, cmd.frame);
    WriteFileAtomically(cmd.output, raw);
    std::printf("raw frame %u of %ux%u written to %s (%zu bytes)\n", cmd.frame, width, height, cmd.output.c_str(),
                raw.size());
    return 0;
}

}  // namespace tools
