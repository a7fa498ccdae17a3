#include "tests/reliability/reliability_rig.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include "driver/adapter/camera_state.h"
#include "tests/support/driver_under_test.h"
#include "tests/support/raw_frames.h"
#include "tests/support/video_format.h"

namespace reliability {

// ----------------------------------------------------------------- fixture
std::vector<std::string> ReliabilityTest::Restart(standin::ClockMode mode)
{
    // Injected allocation failures end first, so they cannot hit the teardown checks or the driver
    // load below.
    standin::StopFailingAllocations();
    // Findings are taken before the reset, so they describe the run that just ended and not the
    // fresh one.
    std::vector<std::string> findings = TakeFindings();
    if (support::PipelineStillHeld()) findings.push_back("a camera still owns the pipeline buffers");
    standin::Reset(mode);
    std::filesystem::remove_all(systemRoot_);
    std::filesystem::create_directories(systemRoot_);
    LoadDriverOnStandIn();
    return findings;
}

// The two reports return nothing here; what they find is read back through Violations, so they
// must run before it. Clearing afterwards means a second call does not repeat the same findings.
// Deferred work is drained only under the real clock.
std::vector<std::string> TakeFindings()
{
    if (standin::CurrentClockMode() == standin::ClockMode::Real) standin::DrainDeferredWork();
    standin::ReportLiveWork();
    standin::ReportLeaks();
    std::vector<std::string> findings = standin::Violations();
    standin::ClearViolations();
    return findings;
}

// ----------------------------------------------------------------- formats
std::vector<uint8_t> VideoFormat(uint32_t width, uint32_t height, int64_t avgTimePerFrame, uint16_t bitCount)
{
    // The format travels as raw bytes, so a pin can own it and pass it to the driver as a
    // KSDATAFORMAT pointer.
    const KS_DATAFORMAT_VIDEOINFOHEADER format =
        support::VideoFormat(LONG(width), LONG(height), avgTimePerFrame, bitCount);
    std::vector<uint8_t> bytes(sizeof format);
    std::memcpy(bytes.data(), &format, sizeof format);
    return bytes;
}

// Needs at least a whole KS_DATAFORMAT_VIDEOINFOHEADER in the vector, as the size is not checked.
// Copying into a local struct avoids reading the byte buffer through a pointer of another type.
uint32_t ImageBytes(const std::vector<uint8_t>& format)
{
    KS_DATAFORMAT_VIDEOINFOHEADER header;
    std::memcpy(&header, format.data(), sizeof header);
    return header.VideoInfoHeader.bmiHeader.biSizeImage;
}

// ------------------------------------------------------------------ camera
std::unique_ptr<SimulatedCamera> SimulatedCamera::Open(sim::CameraOptions camera, standin::UsbBusOptions bus,
                                                       NTSTATUS* status)
{
    // The model lives on the heap so that its address stays the same when ownership moves into the
    // rig. If opening fails, the rig is already gone when the model is freed here, which matters
    // because the rig's destructor calls into the model.
    auto model = std::make_unique<sim::CameraModel>(std::move(camera));
    sim::CameraModel& kept = *model;
    std::unique_ptr<SimulatedCamera> rig = Open(kept, bus, status);
    if (rig) rig->ownModel_ = std::move(model);
    return rig;
}

// The caller keeps ownership of the model, which must outlive the rig.
std::unique_ptr<SimulatedCamera> SimulatedCamera::Open(sim::CameraModel& model, standin::UsbBusOptions bus,
                                                       NTSTATUS* status)
{
    std::unique_ptr<SimulatedCamera> rig(new SimulatedCamera());
    // Set before anything can fail, because the destructor dereferences model_ even when no device
    // was created. On that path Detach runs on a model that was never attached.
    rig->model_ = &model;
    rig->bus_ = std::make_unique<standin::UsbBus>(*rig->model_, bus);
    NTSTATUS created = STATUS_UNSUCCESSFUL;
    rig->device_ = standin::Device::Create(rig->bus_->PhysicalDeviceObject(), &created);
    if (status) *status = created;
    if (!rig->device_) return nullptr;
    rig->model_->Attach(*rig->bus_);
    return rig;
}

// Device first, then bus, both before the members are destroyed, so a model held in ownModel_
// outlives them whatever the declaration order. A test may already have called Uninitialise;
// Detach then runs a second time and the device reset does nothing.
SimulatedCamera::~SimulatedCamera()
{
    Uninitialise();
    bus_.reset();
}

// Leaves the bus in place but the device null, so the property calls below must not be used
// afterwards.
void SimulatedCamera::Uninitialise()
{
    model_->Detach();
    device_.reset();
}

NTSTATUS SimulatedCamera::GetSetting(uint32_t id, uint32_t* value)
{
    return device_->GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, value, sizeof(*value));
}

NTSTATUS SimulatedCamera::GetCameraData(uint8_t data[16])
{
    // The array parameter is really a pointer, so sizeof would give the pointer's size; the length
    // has to come from the constant.
    return device_->GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, kCameraData, data, kCameraDataBytes);
}

NTSTATUS SimulatedCamera::SetSetting(uint32_t id, uint32_t value)
{
    return device_->SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, &value, sizeof(value));
}

// --------------------------------------------------------- hand-fed camera
std::vector<uint8_t> HandFedCamera::Descriptor(uint8_t type, uint8_t index)
{
    return inner_.Descriptor(type, index);
}

USBD_STATUS HandFedCamera::BulkOut(uint8_t endpoint, const uint8_t* data, uint32_t length)
{
    return inner_.BulkOut(endpoint, data, length);
}

// Only status transfers are answered automatically. Frame transfers stay pending until the test
// feeds them, and nothing is answered before SetBus has supplied a bus.
void HandFedCamera::InTransferQueued(uint8_t endpoint)
{
    if (endpoint != sim::kStatusEndpoint || !bus_) return;
    const std::array<uint8_t, 64> status = inner_.StatusBlock();
    bus_->CompleteIn(endpoint, status.data(), uint32_t(status.size()));
}

bool HandFedCamera::Feed(uint64_t frame, uint32_t length, USBD_STATUS status)
{
    // One stamp byte fills the whole transfer, which lets WholeFrameStamp recognise the frame
    // later.
    const std::vector<uint8_t> bytes(length, sim::FrameStamp(frame));
    return Complete(bytes.data(), length, status);
}

bool HandFedCamera::FeedFrame(uint64_t frame, uint32_t width, uint32_t height)
{
    // The cast makes the product size_t: 70000 by 70000 is 4,900,000,000, which would wrap in 32
    // bits.
    const std::vector<uint8_t> raw(size_t(width) * height, sim::FrameStamp(frame));
    return support::FeedFrame(raw, [this](const uint8_t* data, uint32_t length) { return Complete(data, length); });
}

bool HandFedCamera::Complete(const uint8_t* data, uint32_t length, USBD_STATUS status)
{
    // Waits for the driver to have a frame transfer queued before completing it. If the wait
    // fails, no completion is tried and the caller gets false.
    return bus_->WaitForPendingIn(sim::kFrameEndpoint, 1, 2000) &&
           bus_->CompleteIn(sim::kFrameEndpoint, data, length, status);
}

// The bus is built from the camera and the camera then gets a pointer back. That happens before
// the device is created, so status transfers queued during creation can be answered. The status is
// dropped, so callers must check device for null.
HandFedRig::HandFedRig(standin::UsbBusOptions options) : bus(camera, options)
{
    camera.SetBus(&bus);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    device = standin::Device::Create(bus.PhysicalDeviceObject(), &status);
}

HandFedRig::~HandFedRig()
{
    // Explicit, so the device is gone before the bus and camera members are destroyed.
    device.reset();
}

// ------------------------------------------------------------- completions
void CompletionQueue::Push(standin::ReadRequest* request)
{
    // Notifying under the lock means Pop cannot return this request until Push has finished with
    // the condition variable.
    std::lock_guard lock(mutex_);
    done_.push_back(request);
    ready_.notify_one();
}

standin::ReadRequest* CompletionQueue::Pop(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and requests queued before the wait began; a zero
    // timeout simply polls.
    if (!ready_.wait_for(lock, timeout, [this] { return !done_.empty(); })) return nullptr;
    standin::ReadRequest* request = done_.front();
    done_.pop_front();
    return request;
}

// --------------------------------------------------------------------- pin
CapturePin::CapturePin(standin::Device& device, std::vector<uint8_t> format)
    : format_(std::move(format)), imageBytes_(reliability::ImageBytes(format_))
{
    // Reads format_, not the parameter, which has been moved from. imageBytes_ also reads format_,
    // so format_ must be declared before it.
    stream_ = device.OpenStream(0, reinterpret_cast<const KSDATAFORMAT*>(format_.data()), &openStatus_);
    // A failed open leaves stream_ null and the reason in openStatus_; Run, Submit and Stop need
    // an open stream.
    if (stream_) stream_->IndicateMasterClock(&clock_);
}

// Requests hold a pointer to queue_, so they are collected while it still exists.
CapturePin::~CapturePin()
{
    Close();
}

void CapturePin::Run()
{
    stream_->SetState(KSSTATE_ACQUIRE);
    stream_->SetState(KSSTATE_PAUSE);
    stream_->SetState(KSSTATE_RUN);
}

void CapturePin::Submit(uint32_t bytes, ULONG timeoutSeconds)
{
    // The completion runs in the driver's context, possibly with its spin
    // lock held: it only queues the address. The request may complete before
    // SubmitRead returns; it is in the table by the time the test thread
    // takes it off the queue.
    auto* queue = &queue_;
    // Zero bytes means one whole image of the pin's format.
    auto request = stream_->SubmitRead(bytes ? bytes : imageBytes_, timeoutSeconds,
                                       [queue](standin::ReadRequest& r) { queue->Push(&r); });
    // Keyed by address, since that is all the callback queues. The shared pointer keeps the
    // request alive, so its address cannot be reused while it is in the table.
    requests_[request.get()] = request;
    ++counts_.submitted;
}

// Null means either that nothing completed in time or that a failure was recorded.
std::shared_ptr<standin::ReadRequest> CapturePin::TakeCompleted(std::chrono::milliseconds timeout)
{
    standin::ReadRequest* done = queue_.Pop(timeout);
    if (!done) return nullptr;
    // Only the address is compared; the request is not touched until it is found in the table.
    auto it = requests_.find(done);
    if (it == requests_.end()) {
        ADD_FAILURE() << "a capture request completed twice, or one that was never submitted";
        return nullptr;
    }
    std::shared_ptr<standin::ReadRequest> request = std::move(it->second);
    // Removed at once, so a second completion of the same request finds no entry and is reported.
    requests_.erase(it);
    // Its fields are published once `completed` is set, right after the completion returned.
    if (!Eventually([&] { return request->completed.load(std::memory_order_acquire); })) {
        ADD_FAILURE() << "a capture request came back but its completion never finished publishing it";
        return nullptr;
    }
    Count(*request);
    return request;
}

// Picture number and drop count come from successful requests only, so a cancelled one leaves the
// last good values standing.
void CapturePin::Count(const standin::ReadRequest& request)
{
    if (request.status == STATUS_SUCCESS) {
        ++counts_.delivered;
        counts_.lastPictureNumber = request.frameInfo.PictureNumber;
        counts_.lastDropCount = request.frameInfo.DropCount;
    } else if (request.status == STATUS_CANCELLED) {
        ++counts_.cancelled;
    } else {
        ++counts_.otherStatus;
    }
}

// Keeps depth requests outstanding: with depth 4 the first pass submits four and each later pass
// replaces the one taken. The stall limit applies to each wait, not to the whole run. True means
// onDone asked to stop, which leaves the other requests for Stop or Close to collect; false means
// no usable completion arrived.
bool CapturePin::Pump(size_t depth, const std::function<bool(standin::ReadRequest&)>& onDone,
                      std::chrono::milliseconds stall)
{
    for (;;) {
        while (requests_.size() < depth) Submit();
        auto request = TakeCompleted(stall);
        if (!request) return false;
        if (!onDone(*request)) return true;
    }
}

void CapturePin::Stop()
{
    stream_->SetState(KSSTATE_PAUSE);
    stream_->SetState(KSSTATE_STOP);
    // A stop returns every held request before it completes.
    while (!requests_.empty()) {
        auto request = TakeCompleted(std::chrono::seconds(10));
        if (!request) {
            ADD_FAILURE() << requests_.size() << " capture requests not returned by the stop";
            // Gives up after the first miss instead of waiting ten seconds for each remaining
            // request.
            break;
        }
    }
}

// Closing comes first to make the driver hand requests back, and the stream is released only after
// they are collected. A second call, or one after a failed open, returns at once.
void CapturePin::Close()
{
    if (!stream_) return;
    stream_->Close();
    while (!requests_.empty()) {
        auto request = TakeCompleted(std::chrono::seconds(10));
        if (!request) {
            ADD_FAILURE() << requests_.size() << " capture requests not returned by the close";
            break;
        }
    }
    stream_.reset();
}

// ------------------------------------------------------------------ ledger
LedgerFigures TakeLedger(standin::UsbBus* bus, const sim::CameraModel* camera)
{
    // Either pointer may be null; its flag then stays false and Describe leaves that part out.
    LedgerFigures f;
    f.srbs = standin::Ledger();
    f.allocationAttempts = standin::AllocationsMade();
    f.allocationFailures = standin::AllocationFailuresInjected();
    for (const standin::LiveAllocation& a : standin::LiveAllocations()) {
        ++f.liveAllocations;
        f.liveBytes += a.bytes;
    }
    if (bus) {
        f.haveBus = true;
        f.bus = bus->Counters();
    }
    if (camera) {
        f.haveCamera = true;
        f.camera = camera->Counters();
    }
    return f;
}

std::string Describe(const LedgerFigures& f)
{
    // snprintf returns the length it wanted to write, so each piece must fit the buffer for the
    // string built from it to be valid. Each has seven numbers of at most 20 digits, 140 in all,
    // plus short text. Check this again when adding fields.
    char text[512];
    int n = std::snprintf(text, sizeof text,
                          "SRBs issued %llu completed %llu outstanding %llu; pool allocations %llu (%llu failed), "
                          "live %zu (%zu bytes)",
                          (unsigned long long)f.srbs.issued, (unsigned long long)f.srbs.completed,
                          (unsigned long long)f.srbs.outstanding, (unsigned long long)f.allocationAttempts,
                          (unsigned long long)f.allocationFailures, f.liveAllocations, f.liveBytes);
    std::string s(text, size_t(n));
    if (f.haveBus) {
        n = std::snprintf(text, sizeof text,
                          "; bus URBs %llu, IN completed %llu, OUT %llu, aborts %llu, pipe resets %llu, "
                          "port resets %llu, port queries %llu",
                          (unsigned long long)f.bus.urbs, (unsigned long long)f.bus.inTransfersCompleted,
                          (unsigned long long)f.bus.outTransfers, (unsigned long long)f.bus.aborts,
                          (unsigned long long)f.bus.pipeResets, (unsigned long long)f.bus.portResets,
                          (unsigned long long)f.bus.portStatusQueries);
        s.append(text, size_t(n));
    }
    if (f.haveCamera) {
        uint64_t faults = 0;
        // Faults are summed over all kinds: counts of 1, 0 and 2 print as 3.
        for (uint64_t k : f.camera.faultsInjected) faults += k;
        n = std::snprintf(text, sizeof text,
                          "; camera frames started %llu sent whole %llu skipped %llu abandoned %llu, "
                          "transfers %llu starved %llu, faults %llu",
                          (unsigned long long)f.camera.framesStarted, (unsigned long long)f.camera.framesSent,
                          (unsigned long long)f.camera.framesSkipped, (unsigned long long)f.camera.framesAbandoned,
                          (unsigned long long)f.camera.transfersSent, (unsigned long long)f.camera.transfersStarved,
                          (unsigned long long)faults);
        s.append(text, size_t(n));
    }
    return s;
}

void Report(const std::string& programme, const std::string& text)
{
    std::cout << "[ figures  ] " << programme << ": " << text << std::endl;
    // With no test running, the figures go to the output only.
    if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr)
        ::testing::Test::RecordProperty("figures:" + programme, text);
}

// ------------------------------------------------------------------ frames
int WholeFrameStamp(const uint8_t* data, size_t bytes, size_t* where)
{
    // An empty buffer returns -1 and leaves *where untouched. Otherwise *where gets the first
    // differing offset, so bytes 5, 5, 7 give 2.
    if (bytes == 0) return -1;
    const uint8_t stamp = data[0];
    for (size_t i = 1; i < bytes; ++i) {
        if (data[i] != stamp) {
            if (where) *where = i;
            return -1;
        }
    }
    // A byte no camera frame carries (fresh or freed pool, an unwritten
    // buffer) is not a frame either.
    for (uint64_t n = 0; n < 30; ++n)
        if (sim::FrameStamp(n) == stamp) return stamp;
    // Offset 0 marks a buffer that is uniform but whose byte matches none of the first 30 frame
    // stamps.
    if (where) *where = 0;
    return -1;
}

// Compares each byte with the one of the same row and column parity in the top left 2 by 2 cell.
// At width 8, x 5 and y 3 is offset 29, checked against x 1 and y 1 at offset 9. An empty image
// passes.
bool UniformPerSite(const uint8_t* data, uint32_t width, uint32_t height)
{
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = data + size_t(y) * width;
        const uint8_t* top = data + size_t(y & 1) * width;
        for (uint32_t x = 0; x < width; ++x)
            if (row[x] != top[x & 1]) return false;
    }
    return true;
}

// ------------------------------------------------------------------- misc
uint64_t Random::Next()
{
    // This is the SplitMix64 step: the state advances by a fixed odd constant and the result is a
    // mix of it, so equal seeds give equal sequences. Unsigned wraparound is intended.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The second statm field counts resident pages, so 2500 pages of 4096 bytes give 10,240,000. Zero
// means the figure could not be read.
size_t ResidentBytes()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int got = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return got == 2 ? size_t(resident) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace reliability
