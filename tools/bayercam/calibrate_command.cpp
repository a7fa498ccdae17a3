// calibrate: one of the four calibrations against the camera.
#include "tools/bayercam/commands.h"

#include <cstdio>
#include <filesystem>

#include "host/capture_graph.h"
#include "tools/bayercam/session.h"

namespace fs = std::filesystem;

namespace tools {

// ------------------------------------------------------------ calibrate
int RunCalibrate(const GlobalOptions& global, const CalibrateCommand& cmd) {
    auto [width, height] = ParseSize(cmd.format);
    CameraSetup setup = cmd.camera;
    const bool defaultScene = setup.scene == "chart";
    if (defaultScene) setup.scene = cmd.kind == "bad-pixels" ? "dark" : "flat";
    Session session(global, setup);
    host::Camera& camera = session.Camera();
    const std::string root = host::StateFolder{global.statePath}.SystemRoot();
    const std::string widthName = CalibrationWidthName(width);
    const std::string datFile = root + "/KSTX_" + widthName + ".dat";
    const std::string bptFile = root + "/KSTX_" + widthName + ".bpt";

    uint32_t requestId = 0;
    if (cmd.kind == "flat-field") requestId = 31;
    if (cmd.kind == "bad-pixels") requestId = 30;
    if (cmd.kind == "white-balance") requestId = 1;
    if (cmd.kind == "shading") requestId = 32;
    std::error_code ec;
    if (cmd.kind == "flat-field") fs::remove(datFile, ec);
    if (cmd.kind == "bad-pixels") fs::remove(bptFile, ec);
    PrintWarnings(CalibrationFileWarnings(global.statePath, width, height));

    uint64_t framesAfterDone = 0;
    host::CaptureOptions options;
    options.width = width;
    options.height = height;
    options.count = 60;
    options.onRunning = [&](standin::Stream&) { CheckStatus(camera.SetSetting(requestId, 1), "starting the calibration"); };
    options.onFrame = [&](const host::Frame&) {
        bool done = false;
        if (cmd.kind == "flat-field")
            done = fs::exists(datFile) && fs::file_size(datFile) == 2ull * width * height;
        else
            done = ReadSetting(camera, requestId).value_or(1) == 0;
        if (done) ++framesAfterDone;
        return framesAfterDone < 2;  // one more frame shows the result applied
    };
    host::CaptureResult result = host::Capture(camera, options);
    if (!result.ok) throw std::runtime_error("calibration capture failed: " + result.error);
    if (framesAfterDone == 0) throw std::runtime_error(cmd.kind + " calibration did not finish within 60 frames");

    if (cmd.kind == "flat-field") {
        std::printf("flat-field gain map written: %s (%ju bytes); turn it on with: bayercam set LightAVG=1\n",
                    datFile.c_str(), static_cast<uintmax_t>(fs::file_size(datFile)));
    } else if (cmd.kind == "bad-pixels") {
        uintmax_t bytes = fs::exists(bptFile) ? fs::file_size(bptFile) : 0;
        std::printf("bad pixels found: %ju, list written: %s (%ju bytes)\n", bytes / 4, bptFile.c_str(), bytes);
    } else if (cmd.kind == "white-balance") {
        auto r = ReadSetting(camera, 8), g = ReadSetting(camera, 10), b = ReadSetting(camera, 9);
        auto show = [](std::optional<uint32_t> v) { return v ? std::to_string(*v) : std::string("(none)"); };
        std::printf("white balance gains: R_Gain=%s G_Gain=%s B_Gain=%s (stored)\n", show(r).c_str(), show(g).c_str(),
                    show(b).c_str());
    } else {
        std::printf("shading tables rebuilt from the current frame; they apply while ShadingCorrection=1 and are not "
                    "stored (they last while the driver runs)\n");
    }
    return 0;
}

}  // namespace tools
