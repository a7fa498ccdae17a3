#include "tools/bayercam/embedded_camera.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "driver/camera_interface.h"
#include "host/capture_graph.h"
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

double FramesPerSecond(uint64_t frames, int64_t firstTime, int64_t lastTime)
{
    return host::FramesPerSecond(frames, firstTime, lastTime);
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
    // Guards the three below: settings against the pin's start and stop.
    std::mutex control;
    bool streaming = false;                              // from Start to the end of Stop
    bool pinRunning = false;                             // once the stream's pin runs
    std::vector<std::pair<uint32_t, uint32_t>> pending;  // (id, value) written before the pin ran, in order

    std::thread capture;
    std::atomic<bool> stopRequested{false};
    std::mutex framesLock;
    std::condition_variable framesChanged;
    std::deque<Frame> frames;
    bool ended = true;
    StreamEnd end;

    void Run(const StreamOptions& stream)
    {
        host::CaptureOptions options;
        options.width = stream.width;
        options.height = stream.height;
        options.count = stream.count == 0 ? SIZE_MAX : stream.count;
        options.keepRawFrames = stream.keepRawFrames;
        options.onRunning = [this](standin::Stream&) {
            std::lock_guard<std::mutex> lock(control);
            pinRunning = true;
            const std::vector<std::pair<uint32_t, uint32_t>> settings = std::move(pending);
            pending.clear();
            tools::ApplySettings(session->Camera(), settings);
        };
        options.stopRequested = [this] { return stopRequested.load(); };
        options.onFrame = [this](const host::Frame& delivered) {
            std::unique_lock<std::mutex> lock(framesLock);
            framesChanged.wait(lock, [this] { return frames.size() < kMaxWaitingFrames || stopRequested; });
            if (stopRequested) return false;
            Frame frame;
            frame.pixels = delivered.data;
            frame.raw = delivered.raw;
            frame.presentationTime = delivered.header.PresentationTime.Time;
            frame.duration = delivered.header.Duration;
            frame.optionsFlags = delivered.header.OptionsFlags;
            frame.pictureNumber = delivered.info.PictureNumber;
            frame.dropCount = delivered.info.DropCount;
            frame.cameraFrame = delivered.cameraFrame;
            frames.push_back(std::move(frame));
            framesChanged.notify_all();
            return true;
        };
        StreamEnd result;
        try {
            const host::CaptureResult capture = host::Capture(session->Camera(), options);
            result = {capture.error, capture.pictureNumber, capture.dropped};
        } catch (const std::exception& e) {  // a setting the pin refused at its start
            result.error = e.what();
        }
        std::lock_guard<std::mutex> lock(framesLock);
        end = result;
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
    if (impl_->streaming) return tools::ReadSetting(impl_->session->Camera(), setting->id);
    // As stored: the pin loads the stored settings when it takes its format.
    tools::OpenPin pin(impl_->session->Camera());
    return tools::ReadSetting(impl_->session->Camera(), setting->id);
}

void EmbeddedCamera::Set(const std::string& name, uint32_t value)
{
    auto [setting, checked] = tools::ParseSettingValue(name + "=" + std::to_string(value));
    std::lock_guard<std::mutex> lock(impl_->control);
    if (impl_->pinRunning)
        tools::ApplySettings(impl_->session->Camera(), {{setting.id, checked}});
    else
        impl_->pending.emplace_back(setting.id, checked);
}

void EmbeddedCamera::Start(const StreamOptions& options)
{
    Stop();
    tools::CheckPinSize(options.width, options.height);  // throws naming the sizes the pin offers
    impl_->stopRequested = false;
    impl_->ended = false;
    impl_->end = {};
    impl_->frames.clear();
    {
        std::lock_guard<std::mutex> lock(impl_->control);
        impl_->streaming = true;
    }
    impl_->capture = std::thread([this, options] { impl_->Run(options); });
}

EmbeddedCamera::Wait EmbeddedCamera::NextFrame(Frame* frame, int timeoutMilliseconds)
{
    std::unique_lock<std::mutex> lock(impl_->framesLock);
    if (!impl_->framesChanged.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds),
                                       [this] { return !impl_->frames.empty() || impl_->ended; }))
        return Wait::Timeout;
    if (impl_->frames.empty()) return Wait::Ended;
    *frame = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    impl_->framesChanged.notify_all();
    return Wait::Frame;
}

bool EmbeddedCamera::HasEnded()
{
    std::lock_guard<std::mutex> lock(impl_->framesLock);
    return impl_->ended;
}

StreamEnd EmbeddedCamera::Stop()
{
    if (impl_->capture.joinable()) {
        {
            std::lock_guard<std::mutex> lock(impl_->framesLock);
            impl_->stopRequested = true;
            impl_->framesChanged.notify_all();
        }
        impl_->capture.join();
        std::lock_guard<std::mutex> lock(impl_->control);
        impl_->streaming = false;
        impl_->pinRunning = false;
    }
    std::lock_guard<std::mutex> lock(impl_->framesLock);
    impl_->frames.clear();
    return impl_->end;
}

}  // namespace bayercam
