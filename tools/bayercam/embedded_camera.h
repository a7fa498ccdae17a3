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

// A delivered frame and what the driver said of it.
struct Frame {
    // The capture buffer as the pin fills it: W x H pixels of blue, green,
    // red, rows of 3 x W bytes, bottom row first.
    std::vector<uint8_t> pixels;
    // With StreamOptions::keepRawFrames: the raw sensor frame the driver
    // processed into pixels, W x H bytes.
    std::vector<uint8_t> raw;
    int64_t presentationTime = 0;  // 100 ns units, from the pin's start
    int64_t duration = 0;          // 100 ns units
    uint32_t optionsFlags = 0;     // the stream header's flags
    int64_t pictureNumber = 0;     // frame times since the pin started
    int64_t dropCount = 0;         // of them, frames not delivered
    // The device's own number of the frame (the simulated camera numbers
    // its frames); none when the device does not number them.
    std::optional<uint64_t> cameraFrame;
};

struct StreamOptions {
    uint32_t width = 1280;
    uint32_t height = 1024;
    uint64_t count = 0;          // frames to deliver, then the stream ends; 0: until Stop
    bool keepRawFrames = false;  // fill Frame::raw
};

// The rate of frames presented from firstTime to lastTime (100 ns units), the
// first and last of `frames`; 0 with fewer than two frames.
double FramesPerSecond(uint64_t frames, int64_t firstTime, int64_t lastTime);

// How a stream ended.
struct StreamEnd {
    std::string error;          // "" after its count or a Stop; else why ("camera removed")
    int64_t pictureNumber = 0;  // the driver's, at the end
    int64_t dropped = 0;        // the driver's drop count, at the end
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

    // The pin's formats as the driver describes them, in its order of preference.
    std::vector<FrameFormat> Formats();

    // A setting by name (any case), as the pin has it; nullopt when the
    // driver writes nothing for it. Throws std::runtime_error for a name that
    // is not a setting.
    std::optional<uint32_t> Get(const std::string& name);
    // Writes a setting: at once while the pin runs (the next frames show
    // it), otherwise once it runs, in the order written. Throws
    // std::runtime_error naming what is wrong: the name, a value out of
    // range, a setting that takes no number, a write the driver refuses.
    void Set(const std::string& name, uint32_t value);

    // Runs the pin; settings written before are applied once it runs.
    // Throws std::runtime_error when the size is not one of the pin's.
    void Start(const StreamOptions& options);
    enum class Wait { Frame, Timeout, Ended };
    // The next delivered frame, in order, into frame. Ended once the stream
    // has ended and every frame was taken.
    Wait NextFrame(Frame* frame, int timeoutMilliseconds);
    // Whether the stream has ended by itself (its count, or an error).
    bool HasEnded();
    // Stops the pin, when it runs (the driver stores the settings), and
    // drops the frames not taken. Returns how the stream ended: by itself
    // before, or by this stop.
    StreamEnd Stop();

private:
    struct Impl;
    explicit EmbeddedCamera(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace bayercam
