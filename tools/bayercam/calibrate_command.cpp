// calibrate: one of the four calibrations against the camera.
#include "tools/bayercam/commands.h"

#include <cstdio>

#include "host/capture_graph.h"
#include "tools/bayercam/session.h"
#include "tools/bayercam/stop_signals.h"

namespace tools {

// A calibration never removes what an earlier one stored: the driver writes
// each file whole under a temporary name, so one that does not finish leaves
// the previous file as it was.
int RunCalibrate(const GlobalOptions& global, const CalibrateCommand& cmd)
{
    auto [width, height] = ParseSize(cmd.format);
    CheckPinSize(width, height);
    CameraSetup setup = cmd.camera;
    const bool defaultScene = setup.scene == "chart";
    if (defaultScene) setup.scene = cmd.kind == "bad-pixels" ? "dark" : "flat";
    StopSignals signals;
    Session session(global, setup, "calibrate");
    host::Camera& camera = session.Camera();
    const std::string stem = "KSTX_" + CalibrationWidthName(width);

    const uint32_t requestId = FindCalibration(cmd.kind)->requestId;  // the command line takes only these
    PrintWarnings(CalibrationFileWarnings(global.statePath, width, height));

    bool flatFieldOn = false;
    uint64_t framesAfterDone = 0;
    host::CaptureOptions options;
    options.width = width;
    options.height = height;
    options.count = 60;
    options.onRunning = [&](standin::Stream&) {
        flatFieldOn = ReadSetting(camera, 3).value_or(0) != 0;
        CheckStatus(camera.SetSetting(requestId, 1), "starting the calibration");
    };
    options.onFrame = [&](const host::Frame&) {
        if (ReadSetting(camera, requestId).value_or(1) == 0) ++framesAfterDone;
        return framesAfterDone < 2;  // one more frame shows the result applied
    };
    options.stopRequested = [&] { return signals.Received() != 0; };
    host::CaptureResult result = host::Capture(camera, options);
    if (signals.Received()) {
        std::fprintf(stderr, "bayercam: %s calibration interrupted by %s\n", cmd.kind.c_str(),
                     signals.ReceivedName().c_str());
        return signals.ExitCode();
    }
    if (!result.ok) throw std::runtime_error("calibration capture failed: " + result.error);
    if (framesAfterDone == 0) throw std::runtime_error(cmd.kind + " calibration did not finish within 60 frames");

    if (cmd.kind == "flat-field") {
        StoredCalibration file = CheckStoredCalibration("the flat-field gain map", stem + ".dat");
        session.Close();
        std::printf("flat-field gain map written: %s (%ju bytes); turn it on with: bayercam set LightAVG=1\n",
                    file.path.c_str(), file.bytes);
    } else if (cmd.kind == "bad-pixels") {
        StoredCalibration file = CheckStoredCalibration("the bad-pixel list", stem + ".bpt");
        session.Close();
        std::printf("bad pixels found: %ju, list written: %s (%ju bytes)\n", file.bytes / 4, file.path.c_str(),
                    file.bytes);
    } else if (cmd.kind == "white-balance") {
        auto r = ReadSetting(camera, 8), g = ReadSetting(camera, 10), b = ReadSetting(camera, 9);
        session.Close();  // stores the gains
        auto show = [](std::optional<uint32_t> v) { return v ? std::to_string(*v) : std::string("(none)"); };
        std::printf("white balance gains: R_Gain=%s G_Gain=%s B_Gain=%s (stored)\n", show(r).c_str(), show(g).c_str(),
                    show(b).c_str());
        if (flatFieldOn)
            std::fprintf(stderr,
                         "bayercam: warning: LightAVG is on, and the flat-field gain map was made under the old gains: "
                         "it will now add a colour cast; recalibrate it with: bayercam calibrate flat-field\n");
    } else {
        session.Close();
        std::printf(
            "shading tables rebuilt from the current frame; they apply while ShadingCorrection=1 and are not "
            "stored (they last while the driver runs)\n");
    }
    return 0;
}

}  // namespace tools
