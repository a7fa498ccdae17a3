// The camera for a program that embeds the driver (a GStreamer element, the
// tool's own commands): open it, list its formats, read and write its
// settings by name, run the pin and take its frames. This header includes
// neither the platform's nor the driver's headers, so that it mixes with
// any other library's (glib defines TRUE and FALSE as the kernel's headers
// do).
//
// The stand-in platform under the driver is one per process: so is an open
// EmbeddedCamera. Opening takes the state folder's lock, as every command of
// the tool does; closing stores the settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bayercam {

struct CameraChoice {
    std::string statePath;                   // empty: the default state folder
    std::string device;                      // empty: the simulated camera; usb, usb:VID:PID, usb:BUS-ADDR
    std::string scene = "chart";             // the simulated camera's: chart | flat | dark | FILE.png | FILE.ppm
    std::vector<std::string> cameraOptions;  // the simulated camera's KEY=VALUE
    std::string holder = "embedded";         // who holds the state folder, for "camera in use by PID N (holder)"
    bool wait = false;                       // for a camera another process holds
};

struct FrameFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t imageBytes = 0;    // 3 x width x height
    int64_t frameInterval = 0;  // 100 ns units
};

struct SettingDescription {
    std::string name;  // as bayercam controls lists it
    std::string description;
    int64_t minimum = 0, maximum = 0, defaultValue = 0;
    bool stored = false;    // saved when the pin stops
    bool writable = false;  // an application can write a number to it
};

// The pin's formats as the driver's format table gives them, without a
// camera: every size at the frame interval the pin delivers by default.
std::vector<FrameFormat> PinFormats();

// Run once the camera is closed: reports every rule of the platform the
// driver broke in this process on stderr, as the tool does at exit (work
// left running, leaks, armed timers); false when there was any.
bool DriverChecksPassed();

// The settings as the driver names them, in the order of bayercam controls;
// the same for every camera.
const std::vector<SettingDescription>& CameraSettings();

// What the driver said of a delivered frame.
struct FrameFacts {
    int64_t presentationTime = 0;         // 100 ns units, from the pin's start
    int64_t duration = 0;                 // 100 ns units
    int64_t pictureNumber = 0;            // frame times since the pin started
    int64_t dropCount = 0;                // of them, frames not delivered
    std::optional<uint64_t> cameraFrame;  // the simulated camera's own frame number
};

class EmbeddedCamera {
public:
    // Throws std::runtime_error with the tool's messages: "camera in use by
    // PID N (capture)", a bad device or camera option, a camera that cannot
    // be initialised, a second camera in this process.
    static std::unique_ptr<EmbeddedCamera> Open(const CameraChoice& choice);
    // Stops the pin and closes the camera (the driver stores the settings);
    // reports a failure to store on stderr.
    ~EmbeddedCamera();
    EmbeddedCamera(const EmbeddedCamera&) = delete;
    EmbeddedCamera& operator=(const EmbeddedCamera&) = delete;

    std::vector<FrameFormat> Formats();

    // A setting by name (any case), as the pin has it; nullopt when the
    // driver writes nothing for it. Throws std::runtime_error for a name that
    // is not a setting.
    std::optional<uint32_t> Get(const std::string& name);
    // Writes a setting now (while the pin runs, the next frames show it) and
    // again whenever the pin starts, since starting loads the stored ones.
    // Throws std::runtime_error naming what is wrong: the name, a value out
    // of range, a setting that takes no number.
    void Set(const std::string& name, uint32_t value);

    // Runs the pin at width x height. Throws std::runtime_error when the
    // size is not one of the pin's.
    void Start(uint32_t width, uint32_t height);
    enum class Wait { Frame, Timeout, Ended };
    // The next delivered frame, in order, top row first (BGR, 3 x width
    // bytes a row) into pixels, which must hold the format's imageBytes.
    // Ended once the pin has stopped: StreamError says why.
    Wait NextFrame(std::span<uint8_t> pixels, FrameFacts* facts, int timeoutMilliseconds);
    // Why the stream ended by itself ("camera removed", "no frame for 5 s"),
    // or "" while it runs or after a Stop.
    std::string StreamError();
    // Stops the pin: the driver stores the settings. Does nothing when it is
    // not running.
    void Stop();

private:
    struct Impl;
    explicit EmbeddedCamera(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace bayercam
