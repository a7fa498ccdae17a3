// What the subcommands that bring the driver up share: one bring-up of the
// driver against the camera (the simulated one, or a real one through
// libusb), the pin opened for its settings, and reading and writing settings
// through the property set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/capture_graph.h"
#include "tools/bayercam/camera_setup.h"
#include "tools/bayercam/commands.h"
#include "tools/bayercam/state_lock.h"

namespace tools {

// One bring-up of the driver against the camera, holding the state folder
// for as long as it lasts (command names the holder).
class Session {
public:
    Session(const GlobalOptions& global, const CameraSetup& setup, const std::string& command);
    // Closes, when Close has not run; reports what it finds, never throws.
    ~Session();
    host::Camera& Camera() { return *camera_; }
    SimulatedCamera* Simulated() { return sim_.get(); }  // null with a real camera

    // Uninitialises the camera (the driver saves its settings); throws
    // std::runtime_error when a registry change could not be stored.
    void Close();

private:
    std::string Finish();  // closes; returns what was not stored, or ""
    StateLock lock_;
    std::unique_ptr<SimulatedCamera> sim_;  // null with a real camera
    std::unique_ptr<host::Camera> camera_;
};

// The pin opened and not running: format application loads the stored
// settings, and closing saves them.
class OpenPin {
public:
    explicit OpenPin(host::Camera& camera, uint32_t width = 1280, uint32_t height = 1024);
    ~OpenPin();

private:
    std::unique_ptr<standin::Stream> stream_;
};

// The exit status of a run in which the driver broke a rule of the
// platform: it outranks every other outcome, so that no test or script
// takes such a run for a success or for an ordinary failure.
constexpr int kDriverFaultExit = 3;

// Run once every camera is gone (the driver uninitialised them): checks, as
// a test's teardown does, that nothing of the driver outlives them (work
// queued or running, threads, open handles, armed timers, pool blocks),
// prints every finding of the run on stderr, and returns kDriverFaultExit
// when there was any, else status.
int StatusAfterDriverChecks(int status);

// Throws std::runtime_error "<what> failed (status 0x...)" on a failure status.
void CheckStatus(NTSTATUS status, const std::string& what);

// Reads one setting; nullopt when the driver writes nothing for it.
std::optional<uint32_t> ReadSetting(host::Camera& camera, uint32_t id);

// CameraData's 16 bytes, read from the camera, as 32 hex digits.
std::string CameraDataHex(host::Camera& camera);

void ApplySettings(host::Camera& camera, const std::vector<std::pair<uint32_t, uint32_t>>& settings);
std::vector<std::pair<uint32_t, uint32_t>> ParseAssignments(const std::vector<std::string>& texts);

// Creates the folder of an output (a folder, or a pattern's folder) and
// checks that it can be written.
void PrepareOutput(const std::string& output);

// 100 ns units -> "1.234567 s".
std::string FormatSeconds(int64_t time100ns);

}  // namespace tools
