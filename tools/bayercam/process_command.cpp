// process and simulate-raw: the frame pipeline offline, and its input.
#include "tools/bayercam/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "tools/bayercam/calibration_files.h"
#include "tools/bayercam/embedded_camera.h"
#include "tools/bayercam/image_files.h"
#include "tools/bayercam/input_files.h"
#include "tools/bayercam/output_files.h"
#include "tools/bayercam/stop_signals.h"

namespace fs = std::filesystem;

namespace tools {

namespace {

// UsageError unless the raw input holds exactly one width x height frame.
void CheckRawFile(const InputFile& file, uint32_t width, uint32_t height)
{
    if (!file.Problem().empty()) throw UsageError(file.Problem());
    const uint64_t frameBytes = uint64_t(width) * height;
    if (file.Size() != frameBytes)
        throw UsageError(file.Name() + " holds " + std::to_string(file.Size()) + " bytes, not " +
                         std::to_string(width) + "x" + std::to_string(height) + " = " + std::to_string(frameBytes));
}

struct Picture {
    std::string path;
    Encoding encoding;
};

struct OutputPlan {
    bool toFolder = false;
    std::vector<Picture> pictures;  // one per input, in order
};

// With one input, -o ending in .bmp or .png is the picture itself; any other
// -o is a folder that receives NAME.png for the input NAME.raw. Two inputs
// written to one name are refused: a run never overwrites its own output.
OutputPlan PlanOutputs(const ProcessCommand& cmd)
{
    const fs::path output(cmd.output);
    std::error_code ec;
    if (cmd.inputs.size() == 1 && !fs::is_directory(output, ec) && output.has_extension()) {
        const std::optional<Encoding> encoding = EncodingWithExtension(output.extension().string().substr(1));
        if (encoding == Encoding::Bmp || encoding == Encoding::Png) return {false, {{cmd.output, *encoding}}};
        throw UsageError("output '" + cmd.output + "' must end in .bmp or .png, or name a folder");
    }
    OutputPlan plan{true, {}};
    std::map<std::string, std::string> inputOf;
    for (const std::string& input : cmd.inputs) {
        std::string path = (output / (fs::path(input).stem().string() + ".png")).string();
        auto [earlier, added] = inputOf.emplace(path, input);
        if (!added)
            throw UsageError("inputs '" + earlier->second + "' and '" + input + "' would both be written to '" + path +
                             "'");
        plan.pictures.push_back({std::move(path), Encoding::Png});
    }
    return plan;
}

// Inputs are read one by one as the run goes, so a picture written over a
// later input would be read back as raw.
void RefuseOverwritingInputs(const ProcessCommand& cmd, const OutputPlan& plan)
{
    auto resolved = [](const std::string& path) {
        std::error_code ec;
        fs::path full = fs::weakly_canonical(path, ec);
        return ec ? fs::path(path) : full;
    };
    for (const std::string& input : cmd.inputs)
        for (const Picture& picture : plan.pictures)
            if (resolved(input) == resolved(picture.path))
                throw UsageError("output '" + picture.path + "' would overwrite input '" + input + "'");
}

// A folder under $TMPDIR (else /tmp), removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "bayercam-process-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder in '" + base.string() +
                                     "': " + std::strerror(errno));
        path_ = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A private copy of the state for one processing run, so that the given
// calibration files stand in for the stored ones and nothing the run saves
// reaches the real state. It holds the registry store and the two
// calibration files of the width, each cut to what the driver reads; a
// calibration file that cannot be read is left out, as the driver would
// find none.
class ScratchState {
public:
    ScratchState(const std::string& statePath, const std::string& gainMap, const std::string& badPixels, uint32_t width,
                 uint32_t height)
        : userStore_(host::StateFolder{statePath}.RegistryStore()), state_{folder_.Path()}
    {
        fs::create_directories(state_.SystemRoot());
        InputFile store("registry store", userStore_);
        if (!store.Missing()) {
            if (!store.Problem().empty()) throw std::runtime_error(store.Problem());
            store.CopyTo(state_.RegistryStore(), store.Size());
        }
        for (auto [kind, path] :
             {std::pair{CalibrationKind::GainMap, gainMap}, {CalibrationKind::BadPixels, badPixels}}) {
            InputFile file = OpenCalibrationFile(path, kind);
            if (file.Problem().empty())
                file.CopyTo(StoredCalibrationPath(state_.path, width, kind), CalibrationBytesRead(kind, width, height));
        }
    }

    // Brings the driver up on the copy. The platform judges the copy of the
    // registry store; what it finds is said of the user's store, without
    // what it then did to the copy (moved it aside, started empty).
    std::unique_ptr<bayercam::RawPlayback> OpenPlayback(
        uint32_t width, uint32_t height, const std::vector<std::pair<std::string, uint32_t>>& settings) const
    {
        try {
            return bayercam::RawPlayback::Open(state_.path, width, height, settings);
        } catch (const std::runtime_error&) {
            std::vector<std::string> problems = bayercam::RegistryProblems();
            if (problems.empty()) throw;
            std::string text = problems.front();
            const std::string copy = state_.RegistryStore();
            for (size_t at; (at = text.find(copy)) != std::string::npos;)
                text.replace(at, copy.size(), "'" + userStore_ + "'");
            throw std::runtime_error(text.substr(0, text.find("; ")));
        }
    }

    // Copies the calibration files the driver wrote into the scratch
    // state, which goes when the run ends, to the folder (when one is
    // named), and says what it kept or threw away.
    void KeepCalibrations(const std::string& folder) const
    {
        std::set<std::string> names;
        for (const bayercam::DriverFileWrite& write : bayercam::DriverFileWrites())
            names.insert(fs::path(write.path).filename().string());
        if (names.empty() && !folder.empty())
            PrintWarnings({"no calibration was made: nothing written to '" + folder + "'"});
        for (const std::string& name : names) {
            const std::string what = fs::path(name).extension() == ".dat" ? "flat-field gain map" : "bad-pixel list";
            const StoredCalibration made = CheckStoredCalibration("the " + what, name);
            if (folder.empty()) {
                PrintWarnings({"the " + what + " " + name +
                               " this run made was not kept: name a folder for it with --calibrations DIR"});
                continue;
            }
            InputFile file(what, made.path);
            const std::string kept = (fs::path(folder) / name).string();
            WriteOutputFile(kept, file.Read(file.Size()));
            std::printf("%s kept: %s (%ju bytes)\n", what.c_str(), kept.c_str(), made.bytes);
        }
    }

private:
    TemporaryFolder folder_;
    std::string userStore_;
    host::StateFolder state_;
};

}  // namespace

int RunProcess(const GlobalOptions& global, const ProcessCommand& cmd)
{
    // Plain variables, not a structured binding: the lambdas below capture them.
    const std::pair<uint32_t, uint32_t> size = ParseSize(cmd.size);
    const uint32_t width = size.first, height = size.second;
    auto settings = ParseAssignments(cmd.settings);
    const OutputPlan plan = PlanOutputs(cmd);
    CheckPinSize(width, height);
    for (const std::string& input : cmd.inputs) CheckRawFile(InputFile("raw file", input), width, height);
    RefuseOverwritingInputs(cmd, plan);

    // Calibration files given on the command line must fit the format; the
    // stored ones are used as the driver finds them, with a warning.
    std::vector<CalibrationKind> fromState;
    auto fileToUse = [&](CalibrationKind kind, const std::string& given) {
        if (given.empty()) {
            fromState.push_back(kind);
            return StoredCalibrationPath(global.statePath, width, kind);
        }
        if (std::string problem = CalibrationFileProblem(OpenCalibrationFile(given, kind), kind, width, height);
            !problem.empty())
            throw UsageError(problem);
        return given;
    };
    const std::string gainMap = fileToUse(CalibrationKind::GainMap, cmd.gainMap);
    const std::string badPixels = fileToUse(CalibrationKind::BadPixels, cmd.badPixels);
    PrintWarnings(CalibrationFileWarnings(global.statePath, width, height, fromState));
    if (plan.toFolder) PrepareOutput(cmd.output);
    if (!cmd.calibrations.empty()) PrepareOutput(cmd.calibrations);

    StopSignals signals;  // an interrupted run still removes its scratch copy
    ScratchState scratch(global.statePath, gainMap, badPixels, width, height);
    std::unique_ptr<bayercam::RawPlayback> playback = scratch.OpenPlayback(width, height, settings);
    size_t written = 0;
    // What a failure in the middle of a run leaves behind.
    auto writtenSoFar = [&] {
        if (written == 0) return std::string("; no picture was written");
        return "; " + std::to_string(written) + " of " + std::to_string(plan.pictures.size()) +
               " pictures were written, the last " + plan.pictures[written - 1].path;
    };
    std::string error;
    try {
        // One frame at a time, so that memory does not grow with the inputs.
        for (size_t i = 0; i < cmd.inputs.size() && playback->Error().empty() && !signals.Received(); ++i) {
            InputFile raw("raw file", cmd.inputs[i]);
            CheckRawFile(raw, width, height);
            std::optional<std::vector<uint8_t>> pixels = playback->Process(raw.Read(size_t(width) * height));
            if (!pixels) break;
            const Picture& picture = plan.pictures[i];
            WriteFrame(picture.path, picture.encoding, *pixels, width, height);
            ++written;
            if (global.verbose) std::printf("%s -> %s\n", cmd.inputs[i].c_str(), picture.path.c_str());
        }
        error = playback->Error();
    } catch (const std::exception& e) {
        // An input that changed since it was judged is no mistake of usage.
        error = e.what();
    }
    playback.reset();
    // What a request made is kept even when a later input failed.
    try {
        scratch.KeepCalibrations(cmd.calibrations);
    } catch (const std::exception& e) {
        if (error.empty()) throw;
        std::cerr << "bayercam: " << e.what() << "\n";
    }
    if (!error.empty()) throw std::runtime_error(error + writtenSoFar());
    if (signals.Received()) {
        std::fprintf(stderr, "bayercam: process interrupted by %s\n", signals.ReceivedName().c_str());
        return signals.ExitCode();
    }
    return 0;
}

// ------------------------------------------------------------ simulate-raw
int RunSimulateRaw(const GlobalOptions& global, const SimulateRawCommand& cmd)
{
    (void)global;
    auto [width, height] = ParseSize(cmd.format);
    CheckPinSize(width, height);
    std::vector<uint8_t> raw = bayercam::SimulatedRawFrame(cmd.camera, width, height, cmd.frame);
    WriteOutputFile(cmd.output, raw);
    std::printf("raw frame %u of %ux%u written to %s (%zu bytes)\n", cmd.frame, width, height, cmd.output.c_str(),
                raw.size());
    return 0;
}

}  // namespace tools
