#include "driver/adapter/camera_state.h"

// Both live for the whole time the driver is loaded. The pointers of Pipeline
// are null while no camera owns it; device initialisation fills it.
constinit PipelineBuffers Pipeline = {};

namespace {

constexpr DriverGlobals InitialGlobals()
{
    DriverGlobals globals{};
    // The automatic-exposure cadence steps on the first frame the driver ever
    // processes; device initialisation does not reset it.
    globals.AutoExposureCountdown = 1;
    return globals;
}

}  // namespace

constinit DriverGlobals Globals = InitialGlobals();
