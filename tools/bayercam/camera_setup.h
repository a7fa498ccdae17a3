// The camera as the command line chooses it: the simulated one with --scene
// and the repeatable --camera KEY=VALUE, or a real one with --device usb[...].
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/libusb_bus.h"
#include "platform/usb_bus.h"

namespace tools {

// A mistake in what the user asked for (exit code 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CameraSetup {
    std::string scene = "chart";                          // chart | flat | dark | FILE.png | FILE.ppm
    std::vector<std::string> cameraOptions;               // KEY=VALUE
    std::optional<standin::UsbDeviceSelector> usbDevice;  // a real camera through libusb instead
    std::string device;                                   // what --device named it by
};

// A camera model with its bus options; call Attach once the bus exists (for
// faults that act on the bus, such as unplugging) and Detach before it goes.
class SimulatedCamera {
public:
    virtual ~SimulatedCamera() = default;
    virtual standin::UsbDeviceModel& Model() = 0;
    virtual standin::UsbBusOptions BusOptions() = 0;
    virtual void Attach(standin::UsbDeviceLink& bus) = 0;
    virtual void Detach() = 0;
};

// Throws UsageError naming a bad option, std::runtime_error when a scene
// file cannot be loaded.
std::unique_ptr<SimulatedCamera> MakeSimulatedCamera(const CameraSetup& setup);

// Renders one raw frame of the simulated camera at width x height with its
// power-up settings (window at 0, 0; default exposure and gain), without the
// driver: the input that `process` takes.
std::vector<uint8_t> RenderRawFrame(SimulatedCamera& camera, uint32_t width, uint32_t height, uint64_t frameNumber);

// Help text for --camera.
std::string CameraOptionsHelp();

}  // namespace tools
