/*
 * Builds a camera model from a scene and KEY=VALUE options, and lets its scene be switched while
 * other threads ask for its name. MakeSimulatedCamera parses the options and reports bad ones as
 * UsageError; the Simulated object it returns owns the model and passes bus calls on to it.
 * RenderRawFrame goes past the bus and asks the model's renderer for one frame directly.
 */
#include "tools/bayercam/simulated_camera.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "sim/camera_model.h"
#include "tools/bayercam/embedded_camera.h"

namespace tools {

namespace {

// %g keeps six significant digits and drops trailing zeros: 0.1 stays "0.1" and 9007199254740992
// becomes "9.0072e+15".
std::string Number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// A finite number within [min, max].
double ParseDouble(const std::string& key, const std::string& text, double min, double max)
{
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod accepts an empty text as 0, stops quietly at the x of "30x", and reads "nan" and
    // "inf" as numbers, so each of these needs its own test. errno was cleared above because
    // strtod sets it on overflow but does not reset it.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw std::invalid_argument("--camera " + key + "=" + text + ": not a number");
    if (v < min || v > max)
        throw std::invalid_argument("--camera " + key + "=" + text + ": out of its range " + Number(min) + ".." +
                                    Number(max));
    return v;
}

const char* const kBuiltInScenes[] = {"chart", "flat", "dark"};

bool IsBuiltInScene(const std::string& name)
{
    // Each entry is compared with a std::string, so the match is on the text and not on the
    // pointer.
    return std::find(std::begin(kBuiltInScenes), std::end(kBuiltInScenes), name) != std::end(kBuiltInScenes);
}

class Simulated : public SimulatedCamera {
public:
    // sceneName: what --scene said; a file is kept as the scene "file".
    Simulated(sim::CameraOptions options, const std::string& sceneName)
        : model_(options),
          fileScene_(IsBuiltInScene(sceneName) ? nullptr : options.scene),
          sceneName_(IsBuiltInScene(sceneName) ? sceneName : "file")
    {}
    // The model lets go of the bus before it is destroyed, also when the owner did not call
    // Detach.
    ~Simulated() override { model_.Detach(); }
    standin::UsbDeviceModel& Model() override { return model_; }
    standin::UsbBusOptions BusOptions() override { return busOptions_; }
    void Attach(standin::UsbDeviceLink& bus) override { model_.Attach(bus); }
    void Detach() override { model_.Detach(); }
    sim::CameraModel& Camera() { return model_; }
    standin::UsbBusOptions busOptions_;

    std::vector<std::string> SceneNames() const override
    {
        std::vector<std::string> names(std::begin(kBuiltInScenes), std::end(kBuiltInScenes));
        // Lists "file" under the same condition as SetScene accepts it.
        if (fileScene_) names.push_back("file");
        return names;
    }
    std::string SceneName() const override
    {
        std::lock_guard lock(nameMutex_);
        return sceneName_;
    }
    void SetScene(const std::string& name) override
    {
        // Refusing "file" when there is none also keeps the dereference of fileScene_ below from
        // meeting a null pointer.
        if (!IsBuiltInScene(name) && !(name == "file" && fileScene_))
            throw std::invalid_argument("no scene '" + name + "'");
        // One switch at a time, so that the name ends as what the camera shows;
        // the name's own lock is not held while the scene is made.
        std::lock_guard switching(switchMutex_);
        model_.SetScene(name == "file" ? *fileScene_ : sim::MakeScene(name));
        std::lock_guard lock(nameMutex_);
        // The name changes only after the model took the scene; if making the scene throws, the
        // old name stands.
        sceneName_ = name;
    }

private:
    sim::CameraModel model_;
    const std::shared_ptr<const sim::Scene> fileScene_;  // null without a file scene
    std::mutex switchMutex_;
    mutable std::mutex nameMutex_;
    std::string sceneName_;
};

}  // namespace

std::unique_ptr<SimulatedCamera> MakeSimulatedCamera(const std::string& scene,
                                                     const std::vector<std::string>& cameraOptions)
{
    sim::CameraOptions options;
    // Made outside the try block, so an error from loading a scene passes through as it is and is
    // not turned into a UsageError.
    options.scene = std::make_shared<const sim::Scene>(sim::MakeScene(scene));
    try {
        for (const std::string& option : cameraOptions) {
            size_t eq = option.find('=');
            if (eq == std::string::npos) throw std::invalid_argument("--camera '" + option + "' is not KEY=VALUE");
            // The split is at the first '=', so a value may hold more of them. When a key such as
            // fps is repeated the last one counts, while faults add up.
            std::string key = option.substr(0, eq), value = option.substr(eq + 1);
            if (key == "fps") {
                options.framesPerSecond = ParseDouble(key, value, 0.1, 1000);
            } else if (key == "endpoints") {
                if (value != "2" && value != "3") throw std::invalid_argument("--camera endpoints: 2 or 3");
                options.endpoints = value == "2" ? 2 : 3;
            } else if (key == "seed") {
                // The upper limit is 2 to the power 53, up to which a double holds each whole
                // number exactly. A fraction is cut off: 1.9 gives seed 1.
                options.seed = static_cast<uint64_t>(ParseDouble(key, value, 0, 9007199254740992.0));
            } else if (key == "noise") {
                options.sensor.noise = static_cast<float>(ParseDouble(key, value, 0, 100));
            } else if (key == "fault") {
                options.faults.push_back(sim::ParseFault(value));
            } else if (key == "unplug-after") {
                // A short form: unplug-after=120 means the same as fault=unplug-after@120.
                options.faults.push_back(sim::ParseFault("unplug-after@" + value));
            } else {
                throw std::invalid_argument("--camera: unknown key '" + key + "' (" + bayercam::CameraOptionsHelp() +
                                            ")");
            }
        }
        return std::make_unique<Simulated>(std::move(options), scene);
    } catch (const std::invalid_argument& e) {
        throw bayercam::UsageError(e.what());
    }
}

std::vector<uint8_t> RenderRawFrame(SimulatedCamera& camera, uint32_t width, uint32_t height, uint64_t frameNumber)
{
    if (width == 0 || height == 0 || width > 1280 || height > 1024)
        throw bayercam::UsageError("the sensor frame is at most 1280x1024");
    sim::FrameSettings settings;
    settings.width = width;
    settings.height = height;
    std::vector<uint8_t> raw(size_t(width) * height);
    // The cast is unchecked and needs a camera that came from MakeSimulatedCamera. The buffer
    // holds one byte a pixel, 1310720 for the full 1280x1024.
    static_cast<Simulated&>(camera).Camera().Renderer()->Render(settings, frameNumber, raw.data());
    return raw;
}

}  // namespace tools
