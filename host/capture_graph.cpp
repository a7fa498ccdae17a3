#include "host/capture_graph.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "driver/camera_interface.h"

namespace host {

namespace fs = std::filesystem;

namespace {
std::atomic<standin::DriverEntryRoutine> g_driverEntry{nullptr};
std::atomic<PIO_WORKITEM_ROUTINE> g_frameWorkItem{nullptr};

PIO_WORKITEM_ROUTINE FrameWorkItem()
{
    const PIO_WORKITEM_ROUTINE routine = g_frameWorkItem.load();
    return routine != nullptr ? routine : ProcessFrame;
}
}  // namespace

void UseDriver(standin::DriverEntryRoutine entry, PIO_WORKITEM_ROUTINE frameWorkItem)
{
    g_driverEntry = entry;
    g_frameWorkItem = frameWorkItem;
}

void StartPlatform(const StateFolder& state, standin::ClockMode mode)
{
    std::error_code ec;
    fs::create_directories(state.SystemRoot(), ec);
    if (ec || !fs::is_directory(state.SystemRoot()))
        throw std::runtime_error("cannot use state folder '" + state.path +
                                 "': " + (ec ? ec.message() : std::string("not a directory")) +
                                 " (choose another with --state DIR)");
    standin::Reset(mode);
    standin::SetSystemRoot(state.SystemRoot());
    standin::SetRegistryStore(state.RegistryStore());
    for (const std::string& problem : standin::RegistryProblems()) throw std::runtime_error(problem);
    const standin::DriverEntryRoutine entry = g_driverEntry.load();
    NTSTATUS status = standin::LoadDriver(entry != nullptr ? entry : DriverEntry);
    if (!NT_SUCCESS(status)) throw std::runtime_error("the driver refused to load");
}

std::string DefaultStatePath()
{
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return std::string(xdg) + "/bayercam";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/bayercam";
    return ".bayercam-state";
}

std::unique_ptr<Camera> Camera::Open(standin::UsbDeviceModel& model, standin::UsbBusOptions busOptions,
                                     std::string* error)
{
    auto bus = std::make_unique<standin::UsbBus>(model, busOptions);
    standin::UsbBus* standIn = bus.get();
    std::unique_ptr<Camera> camera = Open(std::move(bus), error);
    if (camera) camera->standInBus_ = standIn;
    return camera;
}

std::unique_ptr<Camera> Camera::Open(std::unique_ptr<standin::UsbBusBackend> bus, std::string* error)
{
    std::unique_ptr<Camera> camera(new Camera());
    camera->bus_ = std::move(bus);
    NTSTATUS status = STATUS_SUCCESS;
    camera->device_ = standin::Device::Create(camera->bus_->PhysicalDeviceObject(), &status);
    if (!camera->device_) {
        char text[80];
        std::snprintf(text, sizeof text, "camera initialisation failed (status 0x%08X)", static_cast<unsigned>(status));
        *error = text;
        const std::string problem = camera->bus_->Problem();
        if (!problem.empty()) *error += ": " + problem;
        return nullptr;
    }
    return camera;
}

standin::UsbBus& Camera::StandInBus()
{
    if (!standInBus_) throw std::logic_error("the camera is not on the stand-in bus");
    return *standInBus_;
}

Camera::~Camera()
{
    device_.reset();  // uninitialises the driver's camera before the bus goes
    bus_.reset();
}

static const KS_DATARANGE_VIDEO* RangeAt(standin::Device& device, uint32_t index)
{
    const HW_STREAM_INFORMATION& info = device.StreamDescriptor().StreamInfo;
    if (index >= info.NumberOfFormatArrayEntries) return nullptr;
    return reinterpret_cast<const KS_DATARANGE_VIDEO*>(info.StreamFormatsArray[index]);
}

std::vector<VideoFormat> Camera::Formats()
{
    std::vector<VideoFormat> formats;
    for (uint32_t i = 0;; ++i) {
        const KS_DATARANGE_VIDEO* range = RangeAt(*device_, i);
        if (!range) break;
        const KS_BITMAPINFOHEADER& bmi = range->VideoInfoHeader.bmiHeader;
        formats.push_back({static_cast<uint32_t>(bmi.biWidth), static_cast<uint32_t>(bmi.biHeight), bmi.biSizeImage,
                           range->VideoInfoHeader.AvgTimePerFrame, i});
    }
    return formats;
}

NTSTATUS Camera::GetSetting(uint32_t id, uint32_t* value)
{
    return device_->GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, value, sizeof(*value));
}

NTSTATUS Camera::SetSetting(uint32_t id, uint32_t value)
{
    return device_->SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, &value, sizeof(value));
}

NTSTATUS Camera::GetCameraData(uint8_t data[16])
{
    return device_->GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, kCameraData, data, kCameraDataBytes);
}

NTSTATUS Camera::SetCameraData(const uint8_t data[16])
{
    uint8_t copy[16];
    std::memcpy(copy, data, sizeof copy);
    return device_->SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, kCameraData, copy, sizeof copy);
}

std::vector<uint8_t> IntersectFormat(Camera& camera, uint32_t width, uint32_t height, std::string* error)
{
    for (const VideoFormat& f : camera.Formats()) {
        if (f.width != width || f.height != height) continue;
        KS_DATARANGE_VIDEO range = *RangeAt(camera.Device(), f.rangeIndex);
        ULONG needed = 0;
        NTSTATUS status = camera.Device().Intersect(&range.DataRange, nullptr, 0, &needed);
        if (status != STATUS_BUFFER_OVERFLOW || needed == 0) break;
        std::vector<uint8_t> format(needed);
        ULONG actual = 0;
        status = camera.Device().Intersect(&range.DataRange, format.data(), needed, &actual);
        if (!NT_SUCCESS(status) || actual != needed) break;
        return format;
    }
    std::string sizes;
    for (const VideoFormat& f : camera.Formats())
        sizes += (sizes.empty() ? "" : ", ") + std::to_string(f.width) + "x" + std::to_string(f.height);
    *error =
        "unsupported size " + std::to_string(width) + "x" + std::to_string(height) + " (the pin offers " + sizes + ")";
    return {};
}

namespace {

// Completed capture requests, handed from the completing context (a DPC or
// a stop sweep) to the capture loop.
class CompletionQueue {
public:
    void Push(standin::ReadRequest* request)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back(request);
        ready_.notify_one();
    }
    standin::ReadRequest* Pop(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [this] { return !done_.empty(); })) return nullptr;
        standin::ReadRequest* request = done_.front();
        done_.pop_front();
        return request;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<standin::ReadRequest*> done_;
};

// What the driver hands to the work item of each frame it processes, seen
// when the job is queued: inside the read completion that finished the raw
// frame (whose transfer tag names the camera frame) and before any stage has
// changed the raw frame. Kept by the capture buffer the job will fill, until
// the request comes back.
class FrameJobTap {
public:
    struct Job {
        std::optional<uint64_t> cameraFrame;
        std::vector<uint8_t> raw;
    };
    // rawBytes: bytes of the raw frame to keep (0: none).
    explicit FrameJobTap(size_t rawBytes) : rawBytes_(rawBytes)
    {
        standin::SetWorkItemQueuedHook(
            [this](PIO_WORKITEM_ROUTINE routine, PVOID context) { Queued(routine, context); });
    }
    ~FrameJobTap() { standin::SetWorkItemQueuedHook({}); }
    FrameJobTap(const FrameJobTap&) = delete;
    FrameJobTap& operator=(const FrameJobTap&) = delete;

    // The job that fills this capture buffer, removed from the tap; empty
    // when none was queued for it.
    Job Take(const void* buffer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = jobs_.find(buffer);
        if (it == jobs_.end()) return {};
        Job job = std::move(it->second);
        jobs_.erase(it);
        return job;
    }

private:
    // In the read completion, at DISPATCH_LEVEL.
    void Queued(PIO_WORKITEM_ROUTINE routine, PVOID context)
    {
        if (routine != FrameWorkItem()) return;
        const auto* frameJob = static_cast<const FrameJob*>(context);
        const auto* header = static_cast<const KSSTREAM_HEADER*>(frameJob->Request->CommandData.DataBufferArray);
        Job job;
        job.cameraFrame = standin::UsbBus::CompletingTransferTag();
        job.raw.assign(frameJob->Frame, frameJob->Frame + rawBytes_);
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_[header->Data] = std::move(job);
    }

    const size_t rawBytes_;
    std::mutex mutex_;
    std::map<const void*, Job> jobs_;
};

// How often a capture that awaits frames asks whether it should stop.
constexpr std::chrono::milliseconds kStopPollInterval{100};

}  // namespace

KSSTATE CurrentState(standin::Stream& stream)
{
    KSSTATE state = KSSTATE_STOP;
    stream.GetState(&state);  // a paused pin answers STATUS_NO_DATA_DETECTED with its state
    return state;
}

double FramesPerSecond(uint64_t frames, int64_t firstTime, int64_t lastTime)
{
    if (frames < 2 || lastTime <= firstTime) return 0;
    return double(frames - 1) * 1e7 / double(lastTime - firstTime);
}

CaptureResult Capture(Camera& camera, const CaptureOptions& options)
{
    CaptureResult result;
    FrameJobTap tap(options.keepRawFrames ? size_t(options.width) * options.height : 0);
    CompletionQueue queue;  // outlives the stream: completions may push until it closes
    std::vector<uint8_t> format = IntersectFormat(camera, options.width, options.height, &result.error);
    if (format.empty()) return result;
    const auto* videoFormat = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
    const uint32_t imageBytes = videoFormat->VideoInfoHeader.bmiHeader.biSizeImage;

    NTSTATUS status = STATUS_SUCCESS;
    std::unique_ptr<standin::Stream> stream =
        camera.Device().OpenStream(0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &status);
    if (!stream) {
        result.error = "the pin refused the format";
        return result;
    }
    standin::MasterClock clock;
    stream->IndicateMasterClock(&clock);
    stream->SetState(KSSTATE_ACQUIRE);
    stream->SetState(KSSTATE_PAUSE);
    stream->SetState(KSSTATE_RUN);
    if (options.onRunning) options.onRunning(*stream);

    std::map<standin::ReadRequest*, std::shared_ptr<standin::ReadRequest>> outstanding;
    // Buffers that came back, handed out again: a fresh 3.9 MB buffer per
    // request would cost its zeroing and page faults on every frame.
    std::vector<std::vector<uint8_t>> spare;
    auto submit = [&] {
        std::vector<uint8_t> buffer;
        if (!spare.empty()) {
            buffer = std::move(spare.back());
            spare.pop_back();
        }
        auto request = stream->SubmitRead(
            imageBytes, 10, [&queue](standin::ReadRequest& r) { queue.Push(&r); }, std::move(buffer));
        outstanding[request.get()] = request;
    };
    for (size_t i = 0; i < options.buffers; ++i) submit();

    using SteadyClock = std::chrono::steady_clock;
    const auto stallLimit = std::chrono::seconds(options.stallSeconds);
    auto lastDelivery = SteadyClock::now();
    bool stop = false;
    while (!stop && result.delivered < options.count) {
        if (options.stopRequested && options.stopRequested()) break;
        standin::ReadRequest* done = queue.Pop(kStopPollInterval);
        if (!done) {
            // A camera that leaves before the pin runs may leave nothing to
            // cancel: the driver stopped the stream, and our RUN, which came
            // after, set its state again without starting anything.
            if (!camera.Bus().Connected()) {
                result.error = "camera removed";
                break;
            }
            if (SteadyClock::now() - lastDelivery < stallLimit) continue;
            result.error = "no frame for " + std::to_string(options.stallSeconds) + " s";
            break;
        }
        std::shared_ptr<standin::ReadRequest> request = outstanding[done];
        outstanding.erase(done);
        FrameJobTap::Job job = tap.Take(request->buffer.data());
        if (request->status == STATUS_SUCCESS) {
            Frame frame;
            frame.header = request->header;
            frame.info = request->frameInfo;
            frame.cameraFrame = job.cameraFrame;
            frame.raw = std::move(job.raw);
            request->buffer.resize(std::min<size_t>(request->header.DataUsed, request->buffer.size()));
            frame.data = std::move(request->buffer);
            if (result.delivered == 0) result.firstTime = frame.header.PresentationTime.Time;
            result.lastTime = frame.header.PresentationTime.Time;
            ++result.delivered;
            lastDelivery = SteadyClock::now();
            if (options.onFrame && !options.onFrame(frame)) stop = true;
            spare.push_back(std::move(frame.data));
        } else {
            spare.push_back(std::move(request->buffer));
            ++result.cancelled;
            // The pin stays in RUN for the whole capture, so a request cancelled
            // in any other state means the stream stopped under us: every new
            // request would be cancelled at once. A cancel while still in RUN
            // (a request timeout, the driver short of memory) is only counted.
            if (CurrentState(*stream) != KSSTATE_RUN) {
                result.error = camera.Bus().Connected() ? "the stream stopped" : "camera removed";
                break;
            }
        }
        if (!stop && result.delivered + outstanding.size() < options.count) submit();
    }

    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    if (NT_SUCCESS(stream->GetProperty(PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, &dropped,
                                       sizeof dropped))) {
        result.pictureNumber = dropped.PictureNumber;
        result.dropped = dropped.DropCount;
    }
    // PAUSE from a stopped stream would start streaming again.
    if (CurrentState(*stream) == KSSTATE_RUN) stream->SetState(KSSTATE_PAUSE);
    stream->SetState(KSSTATE_STOP);  // completes every held request
    while (!outstanding.empty()) {
        standin::ReadRequest* done = queue.Pop(std::chrono::seconds(5));
        if (!done) break;
        outstanding.erase(done);
    }
    stream->Close();
    if (!outstanding.empty() && result.error.empty()) result.error = "capture requests were not returned at stop";
    result.fps = FramesPerSecond(result.delivered, result.firstTime, result.lastTime);
    result.ok = result.error.empty();
    return result;
}

}  // namespace host
