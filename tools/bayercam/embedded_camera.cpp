#include "tools/bayercam/embedded_camera.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "driver/camera_interface.h"
#include "host/capture_graph.h"
#include "host/frame_rows.h"
#include "host/settings_table.h"
#include "tools/bayercam/commands.h"
#include "tools/bayercam/session.h"

namespace bayercam {

namespace {

// The platform is one per process.
std::atomic<bool> cameraOpen{false};

// Frames the pin delivered and the reader has not taken yet: a reader this
// far behind makes the capture wait, and the driver counts the frames it
// could not deliver meanwhile as drops.
constexpr size_t kMaxWaitingFrames = 4;

}  // namespace

std::vector<FrameFormat> PinFormats()
{
    std::vector<FrameFormat> formats;
    for (const CameraFormatSize& size : kStreamFormatSizes)
        formats.push_back({size.width, size.height, 3 * size.width * size.height, kDefaultFrameInterval});
    return formats;
}

bool DriverChecksPassed()
{
    return tools::StatusAfterDriverChecks(0) == 0;
}

const std::vector<SettingDescription>& CameraSettings()
{
    static const std::vector<SettingDescription> settings = [] {
        std::vector<SettingDescription> out;
        for (const host::SettingInfo& s : host::Settings())
            out.push_back({s.name, s.description, s.minimum, s.maximum, s.defaultValue, s.stored, host::Writable(s)});
        return out;
    }();
    return settings;
}

struct EmbeddedCamera::Impl {
    std::unique_ptr<tools::Session> session;
    std::mutex control;                    // settings against the pin's start
    std::map<uint32_t, uint32_t> written;  // by id: what Set wrote, applied again at each start

    std::thread capture;
    std::atomic<bool> stopRequested{false};
    std::mutex framesLock;
    std::condition_variable framesChanged;
    struct Waiting {
        std::vector<uint8_t> bottomUp;
        FrameFacts facts;
    };
    std::deque<Waiting> frames;
    bool ended = true;
    std::string error;
    uint32_t width = 0;

    void Run(uint32_t w, uint32_t h)
    {
        host::CaptureOptions options;
        options.width = w;
        options.height = h;
        options.count = SIZE_MAX;
        options.onRunning = [this](standin::Stream&) {
            std::lock_guard<std::mutex> lock(control);
            for (auto [id, value] : written) session->Camera().SetSetting(id, value);
        };
        options.stopRequested = [this] { return stopRequested.load(); };
        options.onFrame = [this](const host::Frame& frame) {
            std::unique_lock<std::mutex> lock(framesLock);
            framesChanged.wait(lock, [this] { return frames.size() < kMaxWaitingFrames || stopRequested; });
            if (stopRequested) return false;
            Waiting waiting{frame.data,
                            {frame.header.PresentationTime.Time, frame.header.Duration, frame.info.PictureNumber,
                             frame.info.DropCount, frame.cameraFrame}};
            frames.push_back(std::move(waiting));
            framesChanged.notify_all();
            return true;
        };
        host::CaptureResult result = host::Capture(session->Camera(), options);
        std::lock_guard<std::mutex> lock(framesLock);
        if (!stopRequested) error = result.ok ? "the stream stopped" : result.error;
        ended = true;
        framesChanged.notify_all();
    }
};

EmbeddedCamera::EmbeddedCamera(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<EmbeddedCamera> EmbeddedCamera::Open(const CameraChoice& choice)
{
    if (cameraOpen.exchange(true))
        throw std::runtime_error("one camera per process: another is open in this process already");
    try {
        tools::GlobalOptions global;
        global.statePath = choice.statePath.empty() ? host::DefaultStatePath() : choice.statePath;
        global.wait = choice.wait;
        tools::CameraSetup setup;
        setup.scene = choice.scene;
        setup.cameraOptions = choice.cameraOptions;
        if (!choice.device.empty()) {
            if (choice.scene != "chart" || !choice.cameraOptions.empty())
                throw std::runtime_error(
                    "the scene and camera options set up the simulated camera: leave them "
                    "out with a device");
            setup.usbDevice = standin::ParseUsbDeviceSelector(choice.device);
        }
        auto impl = std::make_unique<Impl>();
        impl->session = std::make_unique<tools::Session>(global, setup, choice.holder);
        return std::unique_ptr<EmbeddedCamera>(new EmbeddedCamera(std::move(impl)));
    } catch (...) {
        cameraOpen = false;
        throw;
    }
}

EmbeddedCamera::~EmbeddedCamera()
{
    Stop();
    impl_->session.reset();  // uninitialises the camera: the driver stores the settings
    cameraOpen = false;
}

std::vector<FrameFormat> EmbeddedCamera::Formats()
{
    std::vector<FrameFormat> formats;
    for (const host::VideoFormat& f : impl_->session->Camera().Formats())
        formats.push_back({f.width, f.height, f.imageBytes, f.avgTimePerFrame});
    return formats;
}

std::optional<uint32_t> EmbeddedCamera::Get(const std::string& name)
{
    const std::optional<host::SettingInfo> setting = host::FindSetting(name);
    if (!setting) throw std::runtime_error("'" + name + "' is not a setting of the camera");
    std::lock_guard<std::mutex> lock(impl_->control);
    if (impl_->capture.joinable()) return tools::ReadSetting(impl_->session->Camera(), setting->id);
    // As stored: the pin loads the stored settings when it takes its format.
    tools::OpenPin pin(impl_->session->Camera());
    return tools::ReadSetting(impl_->session->Camera(), setting->id);
}

void EmbeddedCamera::Set(const std::string& name, uint32_t value)
{
    auto [setting, checked] = tools::ParseSettingValue(name + "=" + std::to_string(value));
    std::lock_guard<std::mutex> lock(impl_->control);
    tools::CheckStatus(impl_->session->Camera().SetSetting(setting.id, checked),
                       "setting " + std::string(setting.name));
    impl_->written[setting.id] = checked;
}

void EmbeddedCamera::Start(uint32_t width, uint32_t height)
{
    Stop();
    bool offered = false;
    for (const FrameFormat& f : Formats()) offered |= f.width == width && f.height == height;
    if (!offered) tools::CheckPinSize(width, height);  // throws naming the sizes the pin offers
    impl_->stopRequested = false;
    impl_->ended = false;
    impl_->error.clear();
    impl_->frames.clear();
    impl_->width = width;
    impl_->capture = std::thread([this, width, height] { impl_->Run(width, height); });
}

EmbeddedCamera::Wait EmbeddedCamera::NextFrame(std::span<uint8_t> pixels, FrameFacts* facts, int timeoutMilliseconds)
{
    std::unique_lock<std::mutex> lock(impl_->framesLock);
    if (!impl_->framesChanged.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                                       [this] { return !impl_->frames.empty() || impl_->ended; }))
        return Wait::Timeout;
    if (impl_->frames.empty()) return Wait::Ended;
    Impl::Waiting waiting = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    impl_->framesChanged.notify_all();
    lock.unlock();
    host::ReverseRows(waiting.bottomUp, 3 * size_t(impl_->width), pixels);
    *facts = waiting.facts;
    return Wait::Frame;
}

std::string EmbeddedCamera::StreamError()
{
    std::lock_guard<std::mutex> lock(impl_->framesLock);
    return impl_->error;
}

void EmbeddedCamera::Stop()
{
    if (!impl_->capture.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(impl_->framesLock);
        impl_->stopRequested = true;
        impl_->framesChanged.notify_all();
    }
    impl_->capture.join();
}

}  // namespace bayercam
