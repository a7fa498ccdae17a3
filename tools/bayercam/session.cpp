/*
 * Brings the driver up against a real USB or simulated camera for the length of a session, and
 * supplies the helpers the subcommands use around it. A session starts the platform, then opens
 * the camera; settings, pins and camera data go through that open camera. Closing it comes before
 * the registry problems are read, and the checks for leftovers of the driver come after that, once
 * no camera remains.
 */
#include "tools/bayercam/session.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "host/capture_graph.h"
#include "host/settings_table.h"

namespace fs = std::filesystem;

namespace tools {

// If opening fails, the exception leaves the constructor and the destructor does not run; the
// members already built are released, the state lock last because it is declared first.
Session::Session(const GlobalOptions& global, const CameraSetup& setup, const std::string& command)
    : lock_(global.statePath, command, global.wait)
{
    host::StartPlatform(host::StateFolder{global.statePath}, standin::ClockMode::Real);
    for (const std::string& notice : standin::RegistryNotices()) std::cerr << "bayercam: note: " << notice << "\n";
    std::string error;
    // The early return leaves sim_ null, which Finish tests before detaching.
    if (setup.usbDevice) {
        camera_ = host::Camera::Open(standin::LibusbBus::Open(*setup.usbDevice), &error);
        if (!camera_) throw std::runtime_error(error);
        return;
    }
    sim_ = MakeSimulatedCamera(setup);
    camera_ = host::Camera::Open(sim_->Model(), sim_->BusOptions(), &error);
    if (!camera_) throw std::runtime_error(error);
    // Attaching needs the bus of the opened camera, so it can only follow Open.
    sim_->Attach(camera_->StandInBus());
}

Session::~Session()
{
    std::string unstored = Finish();
    if (!unstored.empty()) std::cerr << "bayercam: " << unstored << "\n";
}

void Session::Close()
{
    std::string unstored = Finish();
    if (!unstored.empty()) throw std::runtime_error(unstored);
}

// Shared by Close and the destructor. The reset camera_ marks the session as closed, so a second
// call returns "" and a problem Close has thrown is not printed again by the destructor.
std::string Session::Finish()
{
    if (!camera_) return "";
    if (sim_) sim_->Detach();
    camera_.reset();
    // The platform starts only with a clean store: any problem is a change not stored.
    std::vector<std::string> problems = standin::RegistryProblems();
    return problems.empty() ? "" : "settings not stored: " + problems.front();
}

OpenPin::OpenPin(host::Camera& camera, uint32_t width, uint32_t height)
{
    std::string error;
    std::vector<uint8_t> format = host::IntersectFormat(camera, width, height, &error);
    if (format.empty()) throw std::runtime_error(error);
    NTSTATUS status = STATUS_SUCCESS;
    stream_ = camera.Device().OpenStream(0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &status);
    if (!stream_) throw std::runtime_error("the pin cannot be opened");
}

// Runs only after a constructor that succeeded, so stream_ is not null here.
OpenPin::~OpenPin()
{
    stream_->Close();
}

int StatusAfterDriverChecks(int status)
{
    // Real-clock work queued by the last requests still runs: what is left
    // after it is what the driver forgot.
    if (standin::CurrentClockMode() == standin::ClockMode::Real) standin::DrainDeferredWork();
    // The reports run before Violations is read, so that what they find can count. With status 0
    // and one finding the result is 3.
    standin::ReportLiveWork();
    standin::ReportArmedTimers();
    standin::ReportLeaks();
    const std::vector<std::string> findings = standin::Violations();
    for (const std::string& finding : findings) std::cerr << "bayercam: driver check failed: " << finding << "\n";
    return findings.empty() ? status : kDriverFaultExit;
}

void CheckStatus(NTSTATUS status, const std::string& what)
{
    if (!NT_SUCCESS(status)) {
        char text[32];
        std::snprintf(text, sizeof text, " (status 0x%08X)", static_cast<unsigned>(status));
        throw std::runtime_error(what + " failed" + text);
    }
}

std::optional<uint32_t> ReadSetting(host::Camera& camera, uint32_t id)
{
    // Two different sentinels tell an untouched value from a real one: a setting that truly holds
    // 0xA5A5A5A5 looks unwritten in the first pass, but differs from 0x5A5A5A5A in the second and
    // is returned.
    const uint32_t sentinels[2] = {0xA5A5A5A5u, 0x5A5A5A5Au};
    for (uint32_t sentinel : sentinels) {
        uint32_t value = sentinel;
        CheckStatus(camera.GetSetting(id, &value), "reading setting " + std::to_string(id));
        if (value != sentinel) return value;
    }
    return std::nullopt;
}

std::string CameraDataHex(host::Camera& camera)
{
    uint8_t data[16] = {};
    CheckStatus(camera.GetCameraData(data), "reading CameraData");
    std::string hex;
    char byte[3];
    for (uint8_t b : data) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        hex += byte;
    }
    return hex;
}

// Applies in the given order and stops at the first failure; settings before it stay applied.
void ApplySettings(host::Camera& camera, const std::vector<std::pair<uint32_t, uint32_t>>& settings)
{
    for (auto [id, value] : settings) CheckStatus(camera.SetSetting(id, value), "setting " + std::to_string(id));
}

std::vector<std::pair<uint32_t, uint32_t>> ParseAssignments(const std::vector<std::string>& texts)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const std::string& t : texts) out.push_back(ParseAssignment(t));
    return out;
}

void PrepareOutput(const std::string& output)
{
    // A '#' marks a file pattern: "out/f#.png" prepares "out", while "f#.png" has no parent folder
    // and returns unchecked.
    fs::path folder = output.find('#') != std::string::npos ? fs::path(output).parent_path() : fs::path(output);
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder) || access(folder.c_str(), W_OK) != 0)
        throw std::runtime_error("cannot write to folder '" + folder.string() + "'" +
                                 (ec ? ": " + ec.message() : std::string()));
}

std::string FormatSeconds(int64_t time100ns)
{
    char text[32];
    // Six decimals round the last 100 ns digit: 12345678 gives "1.234568 s".
    std::snprintf(text, sizeof text, "%.6f s", double(time100ns) / 1e7);
    return text;
}

}  // namespace tools
