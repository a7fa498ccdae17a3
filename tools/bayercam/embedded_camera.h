// The camera for a program that embeds the driver (a GStreamer element, the
// tool's commands and its server): open it, list its formats, read and write
// its settings by name, run the pin and take its frames, in order or the
// newest for a live view; the simulated camera's scene, the driver run
// offline on raw frames, the attached USB devices and the files the driver
// wrote. This header includes neither the platform's nor the driver's
// headers, so that it mixes with any other library's (glib defines TRUE and
// FALSE as the kernel's headers do); what it takes from host/ is plain data:
// the settings table, the state folder's paths and the live view's frame.
//
// The stand-in platform under the driver is one per process: so is an open
// EmbeddedCamera (or RawPlayback). Opening takes the state folder's lock, as
// every command of the tool does; closing stores the settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/live_frame.h"
#include "host/settings_table.h"
#include "host/state_folder.h"

namespace bayercam {

// A mistake in what the caller asked for: a device, scene or camera option,
// a setting's name or value, a size the pin does not offer.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CameraChoice {
    std::string statePath;                   // empty: the default state folder
    std::string device;                      // empty: the simulated camera; usb, usb:VID:PID, usb:BUS-ADDR
    std::string scene = "chart";             // the simulated camera's: chart | flat | dark | FILE.png | FILE.ppm
    std::vector<std::string> cameraOptions;  // the simulated camera's KEY=VALUE
    std::string holder = "embedded";         // who holds the state folder, for "camera in use by PID N (holder)"
    bool wait = false;                       // for a camera another process holds
};

// Throws UsageError unless device names a camera as CameraChoice::device
// takes it (it need not be attached).
void CheckDeviceName(const std::string& device);

// What --camera KEY=VALUE takes, in one line.
std::string CameraOptionsHelp();

struct FrameFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t imageBytes = 0;    // 3 x width x height
    int64_t frameInterval = 0;  // 100 ns units
};

// The pin's formats as the driver's format table gives them, without a
// camera: every size at the frame interval the pin delivers by default.
std::vector<FrameFormat> PinFormats();

// Run once the camera is closed: reports every rule of the platform the
// driver broke in this process on stderr, as the tool does at exit (work
// left running, leaks, armed timers); false when there was any.
bool DriverChecksPassed();

// A calibration or other file the driver wrote in this process, in order.
struct DriverFileWrite {
    std::string path;
    bool stored = false;  // written whole under its name
    std::string error;    // why not, when not stored
};
std::vector<DriverFileWrite> DriverFileWrites();

// What the platform found wrong with the registry store of this process's
// state folder: one it could not read when it started (Open then throws the
// first), or a change it could not store.
std::vector<std::string> RegistryProblems();

// A raw frame as the simulated camera of choice (its scene and camera
// options) renders it at width x height with its power-up settings, without
// the driver: the input RawPlayback takes. Throws UsageError for a bad
// option or a size beyond the sensor.
std::vector<uint8_t> SimulatedRawFrame(const CameraChoice& choice, uint32_t width, uint32_t height,
                                       uint64_t frameNumber);

// A USB device as a CameraChoice::device names it.
struct UsbEndpoint {
    uint8_t address = 0;
    std::string type;  // control | isochronous | bulk | interrupt
    bool in = false;
};
struct UsbDevice {
    std::string place;                   // BUS-ADDR
    std::string ids;                     // VID:PID
    std::vector<UsbEndpoint> endpoints;  // of the first interface
    bool cameraLayout = false;           // the endpoints the driver needs
};
std::vector<UsbDevice> UsbDevices();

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

// The live view's frame and figures (host/live_frame.h).
using LiveFrame = host::LiveFrame;
using LiveStatus = host::LiveStatus;

class EmbeddedCamera {
public:
    // Throws std::runtime_error with the tool's messages: "camera in use by
    // PID N (capture)", a camera that cannot be initialised, a second camera
    // in this process; UsageError for a bad device or camera option.
    static std::unique_ptr<EmbeddedCamera> Open(const CameraChoice& choice);
    // Closes, when Close has not run; reports a failure to store on stderr.
    ~EmbeddedCamera();
    EmbeddedCamera(const EmbeddedCamera&) = delete;
    EmbeddedCamera& operator=(const EmbeddedCamera&) = delete;
    // Stops the stream and uninitialises the camera (the driver stores the
    // settings); throws std::runtime_error "settings not stored: ..." when a
    // change could not be stored. Nothing else may be called after it.
    void Close();

    // The pin's formats as the driver describes them, in its order of preference.
    std::vector<FrameFormat> Formats();

    // A setting by name (any case): while a stream runs, as the pin has it;
    // otherwise as stored (the pin is opened, which loads the stored
    // settings, and stays open until a stream starts or the camera closes).
    // Nullopt when the driver writes nothing for it. Throws
    // std::runtime_error for a name that is not a setting.
    std::optional<uint32_t> Get(const std::string& name);
    // CameraData's 16 bytes, read from the camera (as Get reads).
    std::vector<uint8_t> CameraData();
    // Writes a setting: at once while the pin runs (the next frames show
    // it), otherwise once it runs, in the order written. Throws UsageError
    // naming what is wrong (the name, a value out of range, a setting that
    // takes no number) and std::runtime_error "setting NAME failed (status
    // 0x...)" for a write the driver refuses.
    void Set(const std::string& name, uint32_t value);
    // With no stream running: opens the pin at 1280x1024, or at each of its
    // formats with everyFormat (the window offsets are stored per width),
    // writes each setting and reads it back, and closes the pin: the driver
    // stores them. Returns what the driver kept of each at 1280x1024.
    std::vector<std::optional<uint32_t>> StoreSettings(const std::vector<std::pair<std::string, uint32_t>>& settings,
                                                       bool everyFormat);

    // Frames in order: runs the pin; settings written before are applied
    // once it runs. Throws UsageError when the size is not one of the pin's.
    void Start(const StreamOptions& options);
    enum class Wait { Frame, Timeout, Ended };
    // The next delivered frame, in order, into frame. Ended once the stream
    // has ended and every frame was taken.
    Wait NextFrame(Frame* frame, int timeoutMilliseconds);
    // Whether the stream has ended by itself (its count, or an error).
    bool HasEnded();

    // The newest frame, for a live view: runs the pin at width x height with
    // its capture buffers queued, handing each delivered frame to whoever
    // asks (each skips what it is too slow for; the camera never waits for
    // one). Settings are read and written at once, never during a change of
    // the pin's state. Throws std::runtime_error when the pin refuses the
    // size. Run it before, and Stop after, the threads that use the calls
    // below.
    void StartLive(uint32_t width, uint32_t height);
    // The newest frame whose sequence is above after, waiting up to timeout
    // for one; null when none came (or the stream has stopped).
    std::shared_ptr<const LiveFrame> NewestFrame(uint64_t after, std::chrono::milliseconds timeout) const;
    LiveStatus Status() const;
    // Stops the pin (the driver stores the settings), gives it the new
    // format (which loads them) and runs it again; the old format stays when
    // the pin refuses the new one (std::runtime_error).
    void SwitchFormat(uint32_t width, uint32_t height);
    // Stops the pin and runs it again at its format: the driver stores the
    // settings when its pin stops.
    void StoreLiveSettings();

    // Stops the pin, when a stream runs (the driver stores the settings),
    // and drops the frames not taken. Returns how a stream of frames in
    // order ended: by itself before, or by this stop.
    StreamEnd Stop();

    // The simulated camera's scenes: chart, flat and dark, and "file" when
    // the choice's scene named a file; none with a real camera.
    std::vector<std::string> SceneNames() const;
    std::string SceneName() const;  // "" with a real camera
    // Shows the named scene from the next frame the camera begins, while it
    // streams. Throws std::invalid_argument for a name not in SceneNames.
    void SetScene(const std::string& name);

private:
    struct Impl;
    explicit EmbeddedCamera(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The driver's frame pipeline offline: the driver brought up on a state
// folder under the manual clock, against a camera that sends only the raw
// frames given, each delivered before the next is sent. Every step is
// deterministic. It takes no lock: the state folder is the caller's copy.
class RawPlayback {
public:
    // Brings the driver up (throws std::runtime_error when the state folder
    // or its registry store cannot be used, or for a second camera in this
    // process), opens the pin at width x height, writes the settings in
    // order and starts the pin; a failure then makes Error() say why.
    static std::unique_ptr<RawPlayback> Open(const std::string& statePath, uint32_t width, uint32_t height,
                                             const std::vector<std::pair<std::string, uint32_t>>& settings);
    // Stops the pin and uninitialises the camera.
    ~RawPlayback();
    RawPlayback(const RawPlayback&) = delete;
    RawPlayback& operator=(const RawPlayback&) = delete;

    const std::string& Error() const;  // "" while all is well
    // The capture buffer the driver delivers for one raw frame of width x
    // height bytes (as Frame::pixels); nullopt, with Error set, when none
    // is delivered.
    std::optional<std::vector<uint8_t>> Process(const std::vector<uint8_t>& raw);

private:
    struct Impl;
    explicit RawPlayback(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace bayercam
