/*
 * Runs the camera driver inside this process, either live through EmbeddedCamera or on given raw
 * frames through RawPlayback; an atomic flag lets one of them exist at a time. Start runs a
 * capture thread that puts frames in a short queue, NextFrame takes them out, and Stop ends the
 * thread and yields its result; StartLive uses a live view instead, which keeps the newest frame
 * to ask for. The mutex control orders property requests against streams starting and stopping,
 * and framesLock guards the queue and the end of the capture. Settings given while no pin runs
 * wait in pending. Each new start stops what ran before.
 */
#include "tools/bayercam/embedded_camera.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "driver/camera_interface.h"
#include "host/capture_graph.h"
#include "host/live_stream.h"
#include "host/raw_playback.h"
#include "platform/libusb_bus.h"
#include "tools/bayercam/commands.h"
#include "tools/bayercam/simulated_camera.h"
#include "tools/bayercam/state_lock.h"

namespace bayercam {

namespace {

// The platform is one per process.
std::atomic<bool> cameraOpen{false};

// Frames the pin delivered and the reader has not taken yet: a reader this
// far behind makes the capture wait, and the driver counts the frames it
// could not deliver meanwhile as drops.
constexpr size_t kMaxWaitingFrames = 4;

void TakeThePlatform()
{
    // Tests and sets the flag in one step, so that of two threads opening at once exactly one goes
    // on.
    if (cameraOpen.exchange(true))
        throw std::runtime_error("one camera per process: another is open in this process already");
}

// Throws std::runtime_error "<what> failed (status 0x...)" on a failure status.
void CheckStatus(NTSTATUS status, const std::string& what)
{
    if (!NT_SUCCESS(status)) {
        char text[32];
        std::snprintf(text, sizeof text, " (status 0x%08X)", static_cast<unsigned>(status));
        throw std::runtime_error(what + " failed" + text);
    }
}

// Checks the name alone, not the kind or range, so that Get can also read settings that
// ParseSettingValue refuses to write.
host::SettingInfo SettingNamed(const std::string& name)
{
    const std::optional<host::SettingInfo> setting = host::FindSetting(name);
    if (!setting) throw std::runtime_error("'" + name + "' is not a setting of the camera");
    return *setting;
}

// Resolves every name up front, so that an unknown one throws before any setting of the list is
// written.
std::vector<std::pair<host::SettingInfo, uint32_t>> SettingsNamed(
    const std::vector<std::pair<std::string, uint32_t>>& settings)
{
    std::vector<std::pair<host::SettingInfo, uint32_t>> named;
    for (const auto& [name, value] : settings) named.emplace_back(SettingNamed(name), value);
    return named;
}

// Reads one setting; nullopt when the driver writes nothing for it.
std::optional<uint32_t> ReadSetting(host::Camera& camera, uint32_t id)
{
    // A value left at the sentinel means that the driver wrote nothing, or that the setting
    // happens to hold that very number. The second round tells these apart: a setting that holds
    // 0xA5A5A5A5 differs from 0x5A5A5A5A and is returned then, so nullopt needs both sentinels to
    // survive.
    const uint32_t sentinels[2] = {0xA5A5A5A5u, 0x5A5A5A5Au};
    for (uint32_t sentinel : sentinels) {
        uint32_t value = sentinel;
        CheckStatus(camera.GetSetting(id, &value), "reading setting " + std::to_string(id));
        if (value != sentinel) return value;
    }
    return std::nullopt;
}

void WriteSetting(host::Camera& camera, const host::SettingInfo& setting, uint32_t value)
{
    CheckStatus(camera.SetSetting(setting.id, value), std::string("setting ") + setting.name);
}

// The pin opened and not running: format application loads the stored
// settings, and closing saves them.
class OpenPin {
public:
    // Gets a format block for the size from the driver and opens the stream with it; the block has
    // to live until OpenStream returns, since the call takes a pointer into it. If either step
    // throws, the destructor does not run, so it can rely on having a stream to close.
    explicit OpenPin(host::Camera& camera, uint32_t width = 1280, uint32_t height = 1024)
    {
        std::string error;
        std::vector<uint8_t> format = host::IntersectFormat(camera, width, height, &error);
        if (format.empty()) throw std::runtime_error(error);
        NTSTATUS status = STATUS_SUCCESS;
        stream_ = camera.Device().OpenStream(0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &status);
        if (!stream_) throw std::runtime_error("the pin cannot be opened");
    }
    ~OpenPin() { stream_->Close(); }
    OpenPin(const OpenPin&) = delete;
    OpenPin& operator=(const OpenPin&) = delete;

private:
    std::unique_ptr<standin::Stream> stream_;
};

// Turns the parser's std::invalid_argument into a UsageError, so that a mistyped device counts as
// the user's mistake.
standin::UsbDeviceSelector DeviceSelector(const std::string& device)
{
    try {
        return standin::ParseUsbDeviceSelector(device);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

const char* PipeTypeName(uint8_t type)
{
    switch (type) {
    case UsbdPipeTypeControl:
        return "control";
    case UsbdPipeTypeIsochronous:
        return "isochronous";
    case UsbdPipeTypeBulk:
        return "bulk";
    // USB has four transfer types, and interrupt is the one left.
    default:
        return "interrupt";
    }
}

}  // namespace

void CheckDeviceName(const std::string& device)
{
    // Called for its throw; the selector itself is dropped.
    DeviceSelector(device);
}

std::string CameraOptionsHelp()
{
    return "fps=40, endpoints=2|3, seed=N, noise=SCALE (0 = none), "
           "fault=CLASS@RATE with CLASS invalid-parameter|babble|xact|other|short|wrong-length|lost, "
           "unplug-after=SECONDS";
}

// Built from the driver's size table, so it needs no open camera, and CheckPinSize can refuse a
// size before one is opened. A frame takes 3 bytes a pixel: 1280x1024 gives 3932160.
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
    // Real-clock work queued by the last requests still runs: what is left
    // after it is what the driver forgot.
    if (standin::CurrentClockMode() == standin::ClockMode::Real) standin::DrainDeferredWork();
    standin::ReportLiveWork();
    standin::ReportArmedTimers();
    standin::ReportLeaks();
    // Read after the three reports, so that whatever they record is among the findings.
    const std::vector<std::string> findings = standin::Violations();
    for (const std::string& finding : findings) std::cerr << "bayercam: driver check failed: " << finding << "\n";
    return findings.empty();
}

std::vector<DriverFileWrite> DriverFileWrites()
{
    std::vector<DriverFileWrite> writes;
    for (const standin::FileWrite& w : standin::FileWrites()) writes.push_back({w.path, w.stored, w.error});
    return writes;
}

std::vector<std::string> RegistryProblems()
{
    return standin::RegistryProblems();
}

std::vector<uint8_t> SimulatedRawFrame(const CameraChoice& choice, uint32_t width, uint32_t height,
                                       uint64_t frameNumber)
{
    // Uses just the scene and camera options of the choice. It starts no platform and takes no
    // flag, so it can be called without an open camera.
    const std::unique_ptr<tools::SimulatedCamera> camera =
        tools::MakeSimulatedCamera(choice.scene, choice.cameraOptions);
    return tools::RenderRawFrame(*camera, width, height, frameNumber);
}

std::vector<UsbDevice> UsbDevices()
{
    std::vector<UsbDevice> devices;
    for (const standin::UsbDeviceSummary& d : standin::ListUsbDevices()) {
        UsbDevice device{d.Place(), d.Ids(), {}, d.CameraLayout()};
        // The direction is a bit of the endpoint address: 0x81 is an in endpoint and 0x01 an out
        // endpoint of the same number.
        for (const standin::UsbEndpointSummary& e : d.endpoints)
            device.endpoints.push_back({e.address, PipeTypeName(e.type), (e.address & USB_ENDPOINT_DIRECTION_IN) != 0});
        devices.push_back(std::move(device));
    }
    return devices;
}

// ------------------------------------------------------------ the camera
struct EmbeddedCamera::Impl {
    // Declared in the order they come up: the lock outlives the camera, the
    // simulated camera its bus.
    std::unique_ptr<tools::StateLock> lock;
    std::unique_ptr<tools::SimulatedCamera> sim;  // null with a real camera
    // Null once Finish has closed it.
    std::unique_ptr<host::Camera> camera;

    // Guards what follows up to the capture thread: property requests
    // against the pin's start and stop.
    std::mutex control;
    std::unique_ptr<OpenPin> idlePin;                    // while no stream runs, once a setting was read
    // Goes up before the capture thread opens its pin, so that a request in between does not open
    // an idle pin beside it.
    bool streaming = false;                              // frames in order: from Start to the end of Stop
    bool pinRunning = false;                             // once the stream's pin runs
    std::vector<std::pair<host::SettingInfo, uint32_t>> pending;  // written before the pin ran, in order
    // The live view; it stays, stopped, after Stop, until the next stream or
    // the close, so that a thread still asking finds a stopped stream.
    std::unique_ptr<host::LiveStream> live;
    // True from StartLive to Stop. A non-null live is not enough to tell, since a stopped one is
    // kept.
    bool liveRunning = false;

    // Joinable from Start until Stop has joined it, even when the capture ended by itself.
    std::thread capture;
    // Atomic because the capture asks for it without holding framesLock.
    std::atomic<bool> stopRequested{false};
    // Guards frames, ended and end, which the capture thread and the reader share.
    std::mutex framesLock;
    // Serves both directions: the reader waits for a frame or the end, the capture thread for room
    // in the queue or a stop.
    std::condition_variable framesChanged;
    std::deque<Frame> frames;
    // True before the first Start, so that NextFrame then answers Ended at once instead of running
    // into its timeout.
    bool ended = true;
    StreamEnd end;

    // f(camera) for a property request: through the live view while it
    // runs; else with the pin open, which loads the stored settings, unless
    // a stream runs.
    template <class F>
    auto Request(F&& f)
    {
        // Held while f runs, so that a stream cannot start or stop in the middle of a request.
        std::lock_guard<std::mutex> guard(control);
        if (liveRunning) return live->WithCamera(f);
        // The idle pin stays open between requests, so a run of reads loads the stored settings
        // once. Whatever opens another pin resets it first.
        if (!streaming && !idlePin) idlePin = std::make_unique<OpenPin>(*camera);
        return f(*camera);
    }

    // Takes no lock, so that a thread waiting for a live frame does not hold up property requests.
    // For that reason live must not be replaced while another thread is inside such a call.
    host::LiveStream& Live() const
    {
        if (!live) throw std::logic_error("no live view was started");
        return *live;
    }

    // Closes; returns what was not stored, or "".
    std::string Finish()
    {
        // A second call finds no camera and reports nothing, so the destructor can follow Close.
        if (!camera) return "";
        // The order matters: the idle pin and the live view use the camera and go first, the
        // simulated camera lets go of the bus while the bus still exists, and the camera goes
        // last.
        idlePin.reset();
        live.reset();
        if (sim) sim->Detach();
        camera.reset();
        // The platform starts only with a clean store: any problem is a change not stored.
        std::vector<std::string> problems = standin::RegistryProblems();
        // Names the first problem alone, even when there are several.
        return problems.empty() ? "" : "settings not stored: " + problems.front();
    }

    void Run(const StreamOptions& stream)
    {
        host::CaptureOptions options;
        options.width = stream.width;
        options.height = stream.height;
        // A count of 0 means until stopped, which the largest size_t stands in for.
        options.count = stream.count == 0 ? SIZE_MAX : stream.count;
        options.keepRawFrames = stream.keepRawFrames;
        // Setting pinRunning and writing the waiting settings happen under one lock, so a Set from
        // another thread either joins pending before this or writes straight to the camera after
        // it. A setting the driver refuses throws from here and ends the capture with that error.
        options.onRunning = [this](standin::Stream&) {
            std::lock_guard<std::mutex> guard(control);
            pinRunning = true;
            const std::vector<std::pair<host::SettingInfo, uint32_t>> settings = std::move(pending);
            // A moved-from vector has no promised content, so it is emptied before later settings
            // are added.
            pending.clear();
            for (const auto& [setting, value] : settings) WriteSetting(*camera, setting, value);
        };
        options.stopRequested = [this] { return stopRequested.load(); };
        options.onFrame = [this](const host::Frame& delivered) {
            std::unique_lock<std::mutex> guard(framesLock);
            // Blocks the capture thread while the reader is kMaxWaitingFrames behind. The stop
            // request is part of the condition, or Stop would wait forever to join a thread whose
            // queue nobody empties.
            framesChanged.wait(guard, [this] { return frames.size() < kMaxWaitingFrames || stopRequested; });
            // The frame in hand is dropped at a stop, and false is returned without queuing it.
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
        // An exception that left the thread's function would end the process, so it becomes the
        // error of the capture's end.
        try {
            const host::CaptureResult captured = host::Capture(*camera, options);
            result = {captured.error, captured.pictureNumber, captured.dropped};
        } catch (const std::exception& e) {  // a setting the pin refused at its start
            result.error = e.what();
        }
        // The result and the flag change under one lock, so whoever sees ended also sees the
        // finished result. Frames still in the queue stay there for NextFrame.
        std::lock_guard<std::mutex> guard(framesLock);
        end = result;
        ended = true;
        framesChanged.notify_all();
    }
};

EmbeddedCamera::EmbeddedCamera(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<EmbeddedCamera> EmbeddedCamera::Open(const CameraChoice& choice)
{
    // Stands outside the try: when another camera holds the flag, the throw must not reach the
    // handler that clears it.
    TakeThePlatform();
    try {
        const std::string statePath = choice.statePath.empty() ? host::DefaultStatePath() : choice.statePath;
        std::optional<standin::UsbDeviceSelector> device;
        if (!choice.device.empty()) {
            // The scene counts as not given when it is "chart", the default, so naming that one
            // along with a device is not refused.
            if (choice.scene != "chart" || !choice.cameraOptions.empty())
                throw UsageError(
                    "the scene and camera options set up the simulated camera: leave them out with a device");
            device = DeviceSelector(choice.device);
        }
        auto impl = std::make_unique<Impl>();
        // Taken before the platform starts on the state folder. With wait unset or set, the choice
        // decides how a folder in use is handled.
        impl->lock = std::make_unique<tools::StateLock>(statePath, choice.holder, choice.wait);
        host::StartPlatform(host::StateFolder{statePath}, standin::ClockMode::Real);
        for (const std::string& notice : standin::RegistryNotices()) std::cerr << "bayercam: note: " << notice << "\n";
        std::string error;
        if (device) {
            impl->camera = host::Camera::Open(standin::LibusbBus::Open(*device), &error);
            if (!impl->camera) throw std::runtime_error(error);
        } else {
            impl->sim = tools::MakeSimulatedCamera(choice.scene, choice.cameraOptions);
            impl->camera = host::Camera::Open(impl->sim->Model(), impl->sim->BusOptions(), &error);
            if (!impl->camera) throw std::runtime_error(error);
            // Has to follow the opening, because the bus the simulated camera attaches to belongs
            // to the opened camera.
            impl->sim->Attach(impl->camera->StandInBus());
        }
        return std::unique_ptr<EmbeddedCamera>(new EmbeddedCamera(std::move(impl)));
    } catch (...) {
        // Unwinding has already destroyed impl, with its camera and state lock, when this runs, so
        // the flag is released after them.
        cameraOpen = false;
        throw;
    }
}

// Stops whatever runs, then closes. A destructor must not throw, so settings that were not stored
// go to stderr; call Close first to get them as an exception.
EmbeddedCamera::~EmbeddedCamera()
{
    Stop();
    const std::string unstored = impl_->Finish();  // the driver stores the settings
    if (!unstored.empty()) std::cerr << "bayercam: " << unstored << "\n";
    cameraOpen = false;
}

// Closes early and throws when a setting was not stored. The process-wide flag stays taken until
// the object is destroyed, so another camera cannot be opened before that.
void EmbeddedCamera::Close()
{
    Stop();
    const std::string unstored = impl_->Finish();
    if (!unstored.empty()) throw std::runtime_error(unstored);
}

std::vector<FrameFormat> EmbeddedCamera::Formats()
{
    std::vector<host::VideoFormat> pin;
    {
        // Does not go through Request, so listing the formats opens no idle pin. The lock covers
        // just the driver call, not the conversion below.
        std::lock_guard<std::mutex> guard(impl_->control);
        pin = impl_->liveRunning ? impl_->live->WithCamera([](host::Camera& camera) { return camera.Formats(); })
                                 : impl_->camera->Formats();
    }
    std::vector<FrameFormat> formats;
    for (const host::VideoFormat& f : pin) formats.push_back({f.width, f.height, f.imageBytes, f.avgTimePerFrame});
    return formats;
}

std::optional<uint32_t> EmbeddedCamera::Get(const std::string& name)
{
    // The name is looked up before the request, so an unknown one throws without opening a pin.
    const uint32_t id = SettingNamed(name).id;
    return impl_->Request([id](host::Camera& camera) { return ReadSetting(camera, id); });
}

std::vector<uint8_t> EmbeddedCamera::CameraData()
{
    return impl_->Request([](host::Camera& camera) {
        std::vector<uint8_t> data(16);
        CheckStatus(camera.GetCameraData(data.data()), "reading CameraData");
        return data;
    });
}

// Rebuilds the NAME=VALUE text to get the command line's checks of kind and range, so a bad
// setting throws a UsageError here instead of failing later on the capture thread. The value then
// goes through the live view, straight to a running pin, or into pending for the next Start. An
// open idle pin does not receive it, so Get can still show the old value until then.
void EmbeddedCamera::Set(const std::string& name, uint32_t value)
{
    // Not a structured binding: the lambda below captures them.
    const std::pair<host::SettingInfo, uint32_t> parsed = tools::ParseSettingValue(name + "=" + std::to_string(value));
    const host::SettingInfo& setting = parsed.first;
    const uint32_t checked = parsed.second;
    std::lock_guard<std::mutex> guard(impl_->control);
    if (impl_->liveRunning)
        impl_->live->WithCamera([&](host::Camera& camera) { WriteSetting(camera, setting, checked); });
    else if (impl_->pinRunning)
        WriteSetting(*impl_->camera, setting, checked);
    else
        impl_->pending.emplace_back(setting, checked);
}

// Writes the settings with each chosen format's pin open, one format after another, or at the
// 1280-wide format alone. The result follows the order of settings and holds what was read back at
// width 1280.
std::vector<std::optional<uint32_t>> EmbeddedCamera::StoreSettings(
    const std::vector<std::pair<std::string, uint32_t>>& settings, bool everyFormat)
{
    Stop();
    const std::vector<std::pair<host::SettingInfo, uint32_t>> checked = SettingsNamed(settings);
    std::lock_guard<std::mutex> guard(impl_->control);
    // Closing a pin saves its settings, so the idle pin has to close before the loop; left open,
    // it would save after the pins opened there.
    impl_->idlePin.reset();
    std::vector<std::optional<uint32_t>> kept(settings.size());
    for (const host::VideoFormat& format : impl_->camera->Formats()) {
        if (!everyFormat && format.width != 1280) continue;
        // Lives for one pass: opening loads the stored settings, and the close at the end of the
        // pass saves the changed ones before the next format opens.
        OpenPin pin(*impl_->camera, format.width, format.height);
        for (size_t i = 0; i < checked.size(); ++i) {
            WriteSetting(*impl_->camera, checked[i].first, checked[i].second);
            // Read back because the driver may hold something other than what was written; nullopt
            // when it reports nothing.
            const std::optional<uint32_t> readBack = ReadSetting(*impl_->camera, checked[i].first.id);
            if (format.width == 1280) kept[i] = readBack;
        }
    }
    return kept;
}

void EmbeddedCamera::Start(const StreamOptions& options)
{
    // Joins an earlier capture first, as assigning to a joinable std::thread would end the
    // process. A size the pin does not offer throws after this, so the earlier stream is over in
    // that case too.
    Stop();
    tools::CheckPinSize(options.width, options.height);  // throws naming the sizes the pin offers
    impl_->stopRequested = false;
    // Has to be false before the thread starts, or a NextFrame right after Start would take the
    // stream for ended.
    impl_->ended = false;
    impl_->end = {};
    impl_->frames.clear();
    {
        std::lock_guard<std::mutex> guard(impl_->control);
        // Both hold or use a pin, so they go before the capture thread opens its own.
        impl_->idlePin.reset();
        impl_->live.reset();
        impl_->streaming = true;
    }
    // The options are captured by copy, since the thread outlives this call.
    impl_->capture = std::thread([this, options] { impl_->Run(options); });
}

EmbeddedCamera::Wait EmbeddedCamera::NextFrame(Frame* frame, int timeoutMilliseconds)
{
    std::unique_lock<std::mutex> guard(impl_->framesLock);
    // The wait ends early for a frame or for the end of the capture, so Timeout means that the
    // stream still runs and has nothing to hand out yet.
    if (!impl_->framesChanged.wait_for(guard, std::chrono::milliseconds(timeoutMilliseconds),
                                       [this] { return !impl_->frames.empty() || impl_->ended; }))
        return Wait::Timeout;
    // The queue is looked at before the end is reported, so frames delivered before the capture
    // ended are still handed out one by one.
    if (impl_->frames.empty()) return Wait::Ended;
    *frame = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    // Wakes the capture thread when it waits for room in the queue.
    impl_->framesChanged.notify_all();
    return Wait::Frame;
}

// Tells of the capture, not of the queue: it can be true while NextFrame still has frames to give.
bool EmbeddedCamera::HasEnded()
{
    std::lock_guard<std::mutex> guard(impl_->framesLock);
    return impl_->ended;
}

void EmbeddedCamera::StartLive(uint32_t width, uint32_t height)
{
    Stop();
    std::lock_guard<std::mutex> guard(impl_->control);
    impl_->idlePin.reset();
    // Reset on its own line because the assignment below would build the new view while the old
    // one still existed. If building throws, liveRunning stays false from the Stop above.
    impl_->live.reset();
    impl_->live = std::make_unique<host::LiveStream>(*impl_->camera, width, height);
    impl_->liveRunning = true;
}

std::shared_ptr<const LiveFrame> EmbeddedCamera::NewestFrame(uint64_t after, std::chrono::milliseconds timeout) const
{
    return impl_->Live().NextFrame(after, timeout);
}

LiveStatus EmbeddedCamera::Status() const
{
    return impl_->Live().Status();
}

void EmbeddedCamera::SwitchFormat(uint32_t width, uint32_t height)
{
    impl_->Live().SwitchFormat(width, height);
}

void EmbeddedCamera::StoreLiveSettings()
{
    impl_->Live().StoreSettings();
}

// Ends a stream, a live view or neither, so it can be called at any time before other work. Frames
// not taken yet are dropped. The returned end is that of the last capture and stays the same over
// repeated calls until the next Start clears it.
StreamEnd EmbeddedCamera::Stop()
{
    if (impl_->capture.joinable()) {
        {
            std::lock_guard<std::mutex> guard(impl_->framesLock);
            // Changed under framesLock, so that it cannot fall between the capture thread's check
            // of its condition and its going to sleep, where the notification would be lost.
            impl_->stopRequested = true;
            impl_->framesChanged.notify_all();
        }
        // Joined with neither mutex held: the thread takes control when its pin starts and
        // framesLock for each frame and at its end, so holding one here could block both sides.
        impl_->capture.join();
        std::lock_guard<std::mutex> guard(impl_->control);
        impl_->streaming = false;
        impl_->pinRunning = false;
    }
    if (impl_->live) {
        // liveRunning stays true until this returns, so a request made meanwhile still goes to the
        // live view and does not open an idle pin beside it.
        impl_->live->Stop();  // the driver stores the settings
        std::lock_guard<std::mutex> guard(impl_->control);
        impl_->liveRunning = false;
    }
    std::lock_guard<std::mutex> guard(impl_->framesLock);
    impl_->frames.clear();
    return impl_->end;
}

std::vector<std::string> EmbeddedCamera::SceneNames() const
{
    return impl_->sim ? impl_->sim->SceneNames() : std::vector<std::string>();
}

std::string EmbeddedCamera::SceneName() const
{
    return impl_->sim ? impl_->sim->SceneName() : "";
}

void EmbeddedCamera::SetScene(const std::string& name)
{
    // A real camera has no simulated one behind it; the two getters then answer with nothing,
    // while a change is refused.
    if (!impl_->sim) throw std::invalid_argument("a real camera shows no scene of ours");
    impl_->sim->SetScene(name);
}

// ------------------------------------------------------------ raw playback
struct RawPlayback::Impl {
    // Declared in the order they come up, so that each goes before what it uses.
    std::unique_ptr<tools::SimulatedCamera> sim;
    std::unique_ptr<host::Camera> camera;
    std::unique_ptr<host::ManualCapture> capture;
    // Empty while playback works. Once set, Process refuses every later frame.
    std::string error;
};

RawPlayback::RawPlayback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<RawPlayback> RawPlayback::Open(const std::string& statePath, uint32_t width, uint32_t height,
                                               const std::vector<std::pair<std::string, uint32_t>>& settings)
{
    TakeThePlatform();
    try {
        // Names are resolved before the platform starts; values are left for the driver to accept
        // or refuse.
        const std::vector<std::pair<host::SettingInfo, uint32_t>> checked = SettingsNamed(settings);
        host::StartPlatform(host::StateFolder{statePath}, standin::ClockMode::Manual);
        auto impl = std::make_unique<Impl>();
        impl->sim = tools::MakeSimulatedCamera("chart", {});
        standin::UsbBusOptions busOptions = impl->sim->BusOptions();
        busOptions.inlineCompletion = true;
        std::string error;
        impl->camera = host::Camera::Open(impl->sim->Model(), busOptions, &error);
        if (!impl->camera) throw std::runtime_error(error);
        host::PlaybackOptions options;
        options.width = width;
        options.height = height;
        host::Camera& camera = *impl->camera;
        // Refers to the locals checked and camera, so it may run only while this function is still
        // active. The settings are written in the given order, a later duplicate after an earlier
        // one.
        options.afterOpen = [&] {
            for (const auto& [setting, value] : checked) WriteSetting(camera, setting, value);
        };
        // A playback that cannot start does not make Open throw: the object is returned with the
        // reason in Error, and Process then gives nothing. A camera that cannot be opened does
        // throw.
        try {
            impl->capture = std::make_unique<host::ManualCapture>(camera, options);
            impl->error = impl->capture->Error();
        } catch (const std::exception& e) {
            impl->error = e.what();
        }
        return std::unique_ptr<RawPlayback>(new RawPlayback(std::move(impl)));
    } catch (...) {
        cameraOpen = false;
        throw;
    }
}

RawPlayback::~RawPlayback()
{
    // Taken down by hand because members are otherwise destroyed after the destructor's body, when
    // the flag would already be free.
    impl_.reset();
    cameraOpen = false;
}

const std::string& RawPlayback::Error() const
{
    return impl_->error;
}

// Runs one raw frame through the driver and returns the processed picture. On nullopt, Error tells
// the two cases apart: a reason means that playback has failed for good, an empty text that this
// raw frame yielded no picture.
std::optional<std::vector<uint8_t>> RawPlayback::Process(const std::vector<uint8_t>& raw)
{
    if (!impl_->error.empty()) return std::nullopt;
    std::optional<host::Frame> frame;
    try {
        frame = impl_->capture->StepRaw(raw);
    } catch (const std::exception& e) {
        impl_->error = e.what();
        return std::nullopt;
    }
    // Picks up a failure that was noted without an exception. A picture delivered in the same step
    // is still returned, and the next call is refused.
    impl_->error = impl_->capture->Error();
    if (!frame) return std::nullopt;
    return std::move(frame->data);
}

}  // namespace bayercam
