// The simulated camera behind the embedding interface (embedded_camera.cpp
// is its one user): the scene and the repeatable KEY=VALUE options, made into
// a device model on the stand-in bus.
#pragma once

#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb_bus.h"

namespace tools {

// A camera model with its bus options; call Attach once the bus exists (for
// faults that act on the bus, such as unplugging) and Detach before it goes.
class SimulatedCamera {
public:
    virtual ~SimulatedCamera() = default;
    virtual standin::UsbDeviceModel& Model() = 0;
    virtual standin::UsbBusOptions BusOptions() = 0;
    virtual void Attach(standin::UsbDeviceLink& bus) = 0;
    virtual void Detach() = 0;

    // The scenes it can show: chart, flat and dark, and "file" when --scene
    // named a file (kept, so that it can be shown again).
    virtual std::vector<std::string> SceneNames() const = 0;
    virtual std::string SceneName() const = 0;
    // Shows the named scene from the next frame the camera begins, while it
    // streams. Throws std::invalid_argument for a name not in SceneNames.
    virtual void SetScene(const std::string& name) = 0;
};

// Throws bayercam::UsageError naming a bad option, std::runtime_error when a
// scene file cannot be loaded.
std::unique_ptr<SimulatedCamera> MakeSimulatedCamera(const std::string& scene,
                                                     const std::vector<std::string>& cameraOptions);

// Renders one raw frame of the simulated camera at width x height with its
// power-up settings (window at 0, 0; default exposure and gain), without the
// driver: the input that `process` takes.
std::vector<uint8_t> RenderRawFrame(SimulatedCamera& camera, uint32_t width, uint32_t height, uint64_t frameNumber);

}  // namespace tools
