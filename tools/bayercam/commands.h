// The subcommands of bayercam and what they share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/bayercam/calibration_files.h"
#include "tools/bayercam/embedded_camera.h"
#include "tools/bayercam/image_files.h"

namespace tools {

// A mistake in what the user asked for (exit code 2).
using UsageError = bayercam::UsageError;

// The exit status of a run in which the driver broke a rule of the
// platform: it outranks every other outcome, so that no test or script
// takes such a run for a success or for an ordinary failure.
constexpr int kDriverFaultExit = 3;

struct GlobalOptions {
    std::string statePath;
    bool verbose = false;
    bool wait = false;  // for a camera in use by another process
};

struct CaptureCommand {
    std::string format = "1280x1024";
    size_t count = 10;  // 0: until stopped
    std::string output = "captures";
    std::string encoding;  // empty: chosen by the output
    std::vector<std::string> settings;
    std::string statsJson;
    bool topDown = false;  // rgb: rows top first, as players expect
    bayercam::CameraChoice camera;  // the device, scene and camera options
};

struct CalibrateCommand {
    std::string kind;
    std::string format = "1280x1024";
    bayercam::CameraChoice camera;  // the device, scene and camera options
};

struct ProcessCommand {
    std::vector<std::string> inputs;
    std::string size;
    std::vector<std::string> settings;
    std::string gainMap;
    std::string badPixels;
    std::string output;
    std::string calibrations;  // folder for the calibration files a request makes
};

struct SimulateRawCommand {
    std::string format = "1280x1024";
    uint32_t frame = 0;
    std::string output;
    bayercam::CameraChoice camera;  // the device, scene and camera options
};

struct ServeCommand {
    uint16_t port = 8080;
    std::string bind = "127.0.0.1";
    std::string format = "1280x1024";
    bayercam::CameraChoice camera;  // the device, scene and camera options
};

// "1280x1024" -> (1280, 1024); UsageError otherwise.
std::pair<uint32_t, uint32_t> ParseSize(const std::string& text);
// The number an option takes, decimal or 0x hex, within [min, max];
// UsageError "--count 0: not a whole number from 1 to 100000000" otherwise.
uint64_t ParseWholeOption(const std::string& option, const std::string& text, uint64_t min, uint64_t max);
// UsageError unless the pin offers width x height: the only sizes the
// driver's pipeline runs at.
void CheckPinSize(uint32_t width, uint32_t height);
// "NAME=VALUE" with the name of a setting an application can write and a
// number (decimal or 0x hex) within its range -> (setting, value);
// UsageError naming what is wrong (and the range) otherwise.
std::pair<host::SettingInfo, uint32_t> ParseSettingValue(const std::string& text);
// Each "NAME=VALUE" of texts -> (name, value), checked as ParseSettingValue does.
std::vector<std::pair<std::string, uint32_t>> ParseAssignments(const std::vector<std::string>& texts);

// The camera of choice for a command, on the state folder of global, held
// in the command's name.
std::unique_ptr<bayercam::EmbeddedCamera> OpenCamera(const GlobalOptions& global, bayercam::CameraChoice choice,
                                                     const std::string& command);

// CameraData's 16 bytes, read from the camera, as 32 hex digits.
std::string CameraDataHex(bayercam::EmbeddedCamera& camera);

// Creates the folder of an output (a folder, or a pattern's folder) and
// checks that it can be written.
void PrepareOutput(const std::string& output);

// 100 ns units -> "1.234567 s".
std::string FormatSeconds(int64_t time100ns);

// The capture output that stands for standard output.
inline constexpr const char* kStandardOutput = "-";

// Checks that a capture output takes one file per frame, or is standard
// output, and chooses the encoding: the one named by --encoding (whose
// extension a pattern must then end in), else the one of the pattern's
// extension, else png (rgb for standard output). An output is a folder, or a
// pattern whose file name holds one run of '#' for the frame number.
// Refused with a UsageError: a plain file name (every frame would land on
// it), '#' in the folder part, several runs of '#', a pattern whose
// extension is not its encoding's, and standard output with png or bmp or
// when it is a terminal.
Encoding CaptureEncoding(const std::string& output, std::optional<Encoding> named);

// Output path of frame n: a pattern gets the number in place of its '#'
// run, zero-padded to the run's length (longer numbers keep every digit);
// a folder receives frame-NNNNNN.EXT.
std::string FramePath(const std::string& output, uint64_t n, const std::string& extension);

// The subcommands; each returns the exit code.
int RunCapture(const GlobalOptions& global, const CaptureCommand& cmd);
int RunFormats(const GlobalOptions& global, const bayercam::CameraChoice& camera);
int RunControls(const GlobalOptions& global, const bayercam::CameraChoice& camera);
int RunGet(const GlobalOptions& global, const bayercam::CameraChoice& camera, const std::vector<std::string>& names);
int RunSet(const GlobalOptions& global, const bayercam::CameraChoice& camera,
           const std::vector<std::string>& assignments);
int RunReset(const GlobalOptions& global, const bayercam::CameraChoice& camera, const std::vector<std::string>& names);
int RunCalibrate(const GlobalOptions& global, const CalibrateCommand& cmd);
int RunProcess(const GlobalOptions& global, const ProcessCommand& cmd);
int RunSimulateRaw(const GlobalOptions& global, const SimulateRawCommand& cmd);
int RunServe(const GlobalOptions& global, const ServeCommand& cmd);
int RunDevices();

}  // namespace tools
