// calibrate: one of the four calibrations against the camera.
#include "tools/bayercam/commands.h"

#include <cstdio>

#include "tools/bayercam/embedded_camera.h"
#include "tools/bayercam/stop_signals.h"

namespace tools {

// A calibration never removes what an earlier one stored: the driver writes
// each file whole under a temporary name, so one that does not finish leaves
// the previous file as it was.
int RunCalibrate(const GlobalOptions& global, const CalibrateCommand& cmd)
{
    auto [width, height] = ParseSize(cmd.format);
    CheckPinSize(width, height);
    bayercam::CameraChoice choice = cmd.camera;
    const bool defaultScene = choice.scene == "chart";
    if (defaultScene) choice.scene = cmd.kind == "bad-pixels" ? "dark" : "flat";
    StopSignals signals;
    std::unique_ptr<bayercam::EmbeddedCamera> camera = OpenCamera(global, choice, "calibrate");
    const std::string stem = "KSTX_" + CalibrationWidthName(width);

    const std::string request = FindCalibration(cmd.kind)->request;  // the command line takes only these
    PrintWarnings(CalibrationFileWarnings(global.statePath, width, height));

    const bool flatFieldOn = camera->Get("LightAVG").value_or(0) != 0;
    camera->Set(request, 1);  // once the pin runs
    bayercam::StreamOptions options;
    options.width = width;
    options.height = height;
    options.count = 60;
    camera->Start(options);
    uint64_t framesAfterDone = 0;
    bayercam::Frame frame;
    // One more frame after the driver clears the request shows the result applied.
    while (framesAfterDone < 2 && signals.Received() == 0) {
        const bayercam::EmbeddedCamera::Wait got = camera->NextFrame(&frame, 100);
        if (got == bayercam::EmbeddedCamera::Wait::Ended) break;
        if (got == bayercam::EmbeddedCamera::Wait::Frame && camera->Get(request).value_or(1) == 0) ++framesAfterDone;
    }
    // The gains as the stream left them, before the stop stores them.
    std::optional<uint32_t> r, g, b;
    if (cmd.kind == "white-balance") r = camera->Get("R_Gain"), g = camera->Get("G_Gain"), b = camera->Get("B_Gain");
    const bayercam::StreamEnd end = camera->Stop();
    if (signals.Received()) {
        std::fprintf(stderr, "bayercam: %s calibration interrupted by %s\n", cmd.kind.c_str(),
                     signals.ReceivedName().c_str());
        return signals.ExitCode();
    }
    if (!end.error.empty()) throw std::runtime_error("calibration capture failed: " + end.error);
    if (framesAfterDone == 0) throw std::runtime_error(cmd.kind + " calibration did not finish within 60 frames");

    if (cmd.kind == "flat-field") {
        StoredCalibration file = CheckStoredCalibration("the flat-field gain map", stem + ".dat");
        camera->Close();
        std::printf("flat-field gain map written: %s (%ju bytes); turn it on with: bayercam set LightAVG=1\n",
                    file.path.c_str(), file.bytes);
    } else if (cmd.kind == "bad-pixels") {
        StoredCalibration file = CheckStoredCalibration("the bad-pixel list", stem + ".bpt");
        camera->Close();
        std::printf("bad pixels found: %ju, list written: %s (%ju bytes)\n", file.bytes / 4, file.path.c_str(),
                    file.bytes);
    } else if (cmd.kind == "white-balance") {
        camera->Close();  // stores the gains
        auto show = [](std::optional<uint32_t> v) { return v ? std::to_string(*v) : std::string("(none)"); };
        std::printf("white balance gains: R_Gain=%s G_Gain=%s B_Gain=%s (stored)\n", show(r).c_str(), show(g).c_str(),
                    show(b).c_str());
        if (flatFieldOn)
            std::fprintf(stderr,
                         "bayercam: warning: LightAVG is on, and the flat-field gain map was made under the old gains: "
                         "it will now add a colour cast; recalibrate it with: bayercam calibrate flat-field\n");
    } else {
        camera->Close();
        std::printf(
            "shading tables rebuilt from the current frame; they apply while ShadingCorrection=1 and are not "
            "stored (they last while the driver runs)\n");
    }
    return 0;
}

}  // namespace tools
