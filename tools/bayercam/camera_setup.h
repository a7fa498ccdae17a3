// The simulated camera as the command line configures it: --scene and the
// repeatable --camera KEY=VALUE.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/usb_bus.h"

namespace tools {

struct CameraSetup {
    std::string scene = "chart";             // chart | flat | dark | FILE.png | FILE.ppm
    std::vector<std::string> cameraOptions;  // KEY=VALUE
};

// A camera model with its bus options; call Attach once the bus exists (for
// faults that act on the bus, such as unplugging) and Detach before it goes.
class SimulatedCamera {
public:
    virtual ~SimulatedCamera() = default;
    virtual standin::UsbDeviceModel& Model() = 0;
    virtual standin::UsbBusOptions BusOptions() = 0;
    virtual void Attach(standin::UsbBus& bus) = 0;
    virtual void Detach() = 0;
};

// Throws std::runtime_error with a message that names the bad option.
std::unique_ptr<SimulatedCamera> MakeSimulatedCamera(const CameraSetup& setup);

// Help text for --camera.
std::string CameraOptionsHelp();

}  // namespace tools
