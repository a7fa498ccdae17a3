// The capture application and the graph around the pin: brings a camera up
// through the driver's entry point, picks a format by data intersection,
// opens the pin, gives it a master clock, walks the states, keeps capture
// buffers queued, collects frames, reads and writes the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/state_folder.h"
#include "platform/stream_class_host.h"
#include "platform/standin.h"
#include "platform/usb_bus.h"

namespace host {

// Resets the stand-in (clock mode, verifier) and points it at the state
// folder, creating it when needed; loads the driver. Throws std::runtime_error
// with a clear message when the folder cannot be used.
void StartPlatform(const StateFolder& state, standin::ClockMode mode);
// The driver StartPlatform loads, by its entry and its frame work item's
// routine (whose jobs the capture graph taps): the one linked into the
// program, unless a program that runs another build of the same driver (the
// Windows binary, loaded into the build of its architecture) names that one's. Nulls: the
// linked one.
void UseDriver(standin::DriverEntryRoutine entry, PIO_WORKITEM_ROUTINE frameWorkItem);

struct VideoFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t imageBytes = 0;
    int64_t avgTimePerFrame = 0;  // 100 ns units
    uint32_t rangeIndex = 0;      // index in the pin's format array
};

// One camera: the bus below the driver and the stream class device above it
// (initialised through the driver).
class Camera {
public:
    // On the stand-in bus with the device model below it. Returns null with
    // *error set when the device cannot be initialised.
    static std::unique_ptr<Camera> Open(standin::UsbDeviceModel& model, standin::UsbBusOptions busOptions,
                                        std::string* error);
    // On a bus of any kind (the libusb backend for a real camera).
    static std::unique_ptr<Camera> Open(std::unique_ptr<standin::UsbBusBackend> bus, std::string* error);
    ~Camera();

    standin::Device& Device() { return *device_; }
    standin::UsbBusBackend& Bus() { return *bus_; }
    // The stand-in bus, for a camera opened on a device model; throws
    // std::logic_error for any other.
    standin::UsbBus& StandInBus();

    // The pin's formats as the driver describes them, in order of preference.
    std::vector<VideoFormat> Formats();

    // One 32-bit camera setting through the private property set.
    NTSTATUS GetSetting(uint32_t id, uint32_t* value);
    NTSTATUS SetSetting(uint32_t id, uint32_t value);
    NTSTATUS GetCameraData(uint8_t data[16]);
    NTSTATUS SetCameraData(const uint8_t data[16]);

private:
    Camera() = default;
    std::unique_ptr<standin::UsbBusBackend> bus_;
    standin::UsbBus* standInBus_ = nullptr;  // bus_, when it is the stand-in
    std::unique_ptr<standin::Device> device_;
};

struct Frame {
    std::vector<uint8_t> data;  // DataUsed bytes of the capture buffer
    KSSTREAM_HEADER header{};
    KS_FRAME_INFO info{};
    // Filled by Capture: the device's tag of the transfer that completed the
    // raw frame the driver processed into data (the simulated camera's frame
    // number); none when the device does not tag its transfers.
    std::optional<uint64_t> cameraFrame;
    // Filled by Capture with keepRawFrames: that raw frame, width x height
    // bytes, as the driver's processing found it.
    std::vector<uint8_t> raw;
};

struct CaptureOptions {
    uint32_t width = 1280;
    uint32_t height = 1024;
    size_t buffers = 5;          // capture requests kept queued
    size_t count = 10;           // frames to deliver
    bool keepRawFrames = false;  // fill Frame::raw
    int stallSeconds = 5;        // give up when no frame is delivered for this long (real clock)
    // Called once the pin runs and before the first frame is awaited.
    std::function<void(standin::Stream&)> onRunning;
    // Called for each delivered frame, in order; return false to stop early.
    // Its buffer is handed to a later request once the call returns: copy
    // what is to be kept.
    std::function<bool(const Frame&)> onFrame;
    // Asked at least every tenth of a second while frames are awaited; true
    // stops the capture as onFrame's false does (e.g. on a signal).
    std::function<bool()> stopRequested;
};

struct CaptureResult {
    bool ok = false;
    std::string error;
    uint64_t delivered = 0;
    int64_t pictureNumber = 0;  // from the dropped-frames property before stopping
    int64_t dropped = 0;
    uint64_t cancelled = 0;  // requests that came back without data
    int64_t firstTime = 0;   // PresentationTime of the first and last frame
    int64_t lastTime = 0;
    double fps = 0;  // from the presentation times; 0 with fewer than two frames
};

// Finds the format for width x height by intersecting its range, opens the
// pin, STOP -> ACQUIRE -> PAUSE -> RUN, keeps buffers queued until count
// frames are delivered (or onFrame or stopRequested says stop), then
// RUN -> PAUSE -> STOP and close. A stream that stops under the capture (the
// driver stops it when the camera leaves the bus) ends it at once with the
// error "camera removed", or "the stream stopped" while the camera is still
// connected; so does a camera found gone while no request comes back. Works
// with the real clock.
CaptureResult Capture(Camera& camera, const CaptureOptions& options);

// The rate of frames presented from firstTime to lastTime (100 ns units), the
// first and last of `frames`; 0 with fewer than two frames.
double FramesPerSecond(uint64_t frames, int64_t firstTime, int64_t lastTime);

// The pin's state as the driver reports it.
KSSTATE CurrentState(standin::Stream& stream);

// Builds the format the pin would get for one of its ranges through data
// intersection; empty when the intersection fails.
std::vector<uint8_t> IntersectFormat(Camera& camera, uint32_t width, uint32_t height, std::string* error);

}  // namespace host
