// The subcommands of bayercam and what they share.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tools/bayercam/calibration_files.h"
#include "tools/bayercam/camera_setup.h"

namespace tools {

struct GlobalOptions {
    std::string statePath;
    bool verbose = false;
};

struct CaptureCommand {
    std::string format = "1280x1024";
    size_t count = 10;
    std::string output = "captures";
    std::string encoding = "png";
    std::vector<std::string> settings;
    std::string statsJson;
    CameraSetup camera;
};

struct CalibrateCommand {
    std::string kind;
    std::string format = "1280x1024";
    CameraSetup camera;
};

struct ProcessCommand {
    std::vector<std::string> inputs;
    std::string size;
    std::vector<std::string> settings;
    std::string gainMap;
    std::string badPixels;
    std::string output;
};

struct SimulateRawCommand {
    std::string format = "1280x1024";
    uint32_t frame = 0;
    std::string output;
    CameraSetup camera;
};

// "1280x1024" -> (1280, 1024); UsageError otherwise.
std::pair<uint32_t, uint32_t> ParseSize(const std::string& text);
// UsageError unless the pin offers width x height: the only sizes the
// driver's pipeline runs at.
void CheckPinSize(uint32_t width, uint32_t height);
// "NAME=VALUE" with a known setting name and a number (decimal or 0x hex)
// -> (id, value); UsageError naming what is wrong otherwise.
std::pair<uint32_t, uint32_t> ParseAssignment(const std::string& text);

// Output path of frame n (1-based): a pattern with '#' gets the number,
// anything else is a folder that receives frame-NNNNNN.EXT.
std::string FramePath(const std::string& output, uint64_t n, const std::string& extension);

// The subcommands; each returns the exit code.
int RunCapture(const GlobalOptions& global, const CaptureCommand& cmd);
int RunFormats(const GlobalOptions& global, const CameraSetup& setup);
int RunControls(const GlobalOptions& global, const CameraSetup& setup);
int RunGet(const GlobalOptions& global, const CameraSetup& setup, const std::vector<std::string>& names);
int RunSet(const GlobalOptions& global, const CameraSetup& setup, const std::vector<std::string>& assignments);
int RunCalibrate(const GlobalOptions& global, const CalibrateCommand& cmd);
int RunProcess(const GlobalOptions& global, const ProcessCommand& cmd);
int RunSimulateRaw(const GlobalOptions& global, const SimulateRawCommand& cmd);

}  // namespace tools
