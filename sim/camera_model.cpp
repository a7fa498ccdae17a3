/*
 * Turns 48-byte command blocks into camera settings and sends raw frames as a run of bulk
 * transfers. A start command sets the time origin and frame counter; the streaming thread or a
 * manual caller then picks a frame, copies what it needs into a FrameJob under mutex_, and renders
 * and sends it with the lock released. Stop, port reset, detach and unplug raise generation_,
 * which SendFrame compares before each transfer to abandon an outdated frame. Calls into the bus
 * are made without mutex_, because the bus may call back into the camera.
 */
#include "sim/camera_model.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <pthread.h>
#include <time.h>

#include "platform/standin.h"

namespace sim {

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;  // stand-in clock: 100 ns units
// The final transfer of a wrong-length fault may run past the frame.
constexpr uint32_t kFrameSlack = 512;

// Assembles the value byte by byte, so neither the alignment of p nor the host's byte order
// matters: 00 05 00 00 gives 0x500, or 1280.
uint32_t ReadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// The leading 18 is the descriptor's own length and must equal the bytes appended: 2 + 2 + 4 + 2 +
// 2 + 2 + 4.
std::vector<uint8_t> DeviceDescriptor()
{
    std::vector<uint8_t> d = {18, USB_DEVICE_DESCRIPTOR_TYPE};
    Put16(d, 0x0200);                           // bcdUSB
    d.insert(d.end(), {0xFF, 0x00, 0x00, 64});  // vendor class, max packet 0
    Put16(d, 0xBA7E);                           // idVendor
    Put16(d, 0xCA01);                           // idProduct
    Put16(d, 0x0100);                           // bcdDevice
    d.insert(d.end(), {0, 0, 0, 1});            // no strings, one configuration
    return d;
}

std::vector<uint8_t> ConfigurationDescriptor(int endpoints)
{
    // The total covers the configuration, interface and endpoint descriptors together: 39 bytes
    // with three endpoints, 32 with two.
    const uint16_t total = uint16_t(9 + 9 + 7 * endpoints);
    std::vector<uint8_t> d = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE};
    Put16(d, total);
    d.insert(d.end(), {1, 1, 0, 0x80, 250});  // one interface, value 1, bus powered, 500 mA
    d.insert(d.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, uint8_t(endpoints), 0xFF, 0, 0, 0});
    // The status address comes last so that a count of two drops it and keeps the other two.
    const uint8_t addresses[3] = {kCommandEndpoint, kFrameEndpoint, kStatusEndpoint};
    for (int i = 0; i < endpoints; ++i) {
        d.insert(d.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, addresses[i], USB_ENDPOINT_TYPE_BULK});
        Put16(d, 512);
        d.push_back(0);
    }
    return d;
}

uint64_t ThreadCpuNanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

int64_t PeriodOf(double framesPerSecond)
{
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(framesPerSecond > 0 && framesPerSecond <= 1000))
        throw std::invalid_argument("camera frame rate must be above 0 and at most 1000 frames/s");
    // 40 frames/s gives 250,000 ticks, and the limit of 1000 gives 10,000, so a high rate cannot
    // round the period down to zero, by which EmitDueFrame divides.
    return std::llround(kTicksPerSecond / framesPerSecond);
}

// Runs inside the initializer of options_, the first member, so bad options throw before the
// period is computed or the renderer built.
const CameraOptions& Checked(const CameraOptions& options)
{
    if (options.endpoints != 2 && options.endpoints != 3)
        throw std::invalid_argument("camera endpoints must be 2 or 3");
    for (const Fault& fault : options.faults) CheckFault(fault);
    return options;
}

}  // namespace

// Members initialize in declaration order, so options_ is ready when period_ and renderer_ read
// it. frame_ is sized once for the full sensor plus slack, so a change of frame size needs no
// reallocation.
CameraModel::CameraModel(CameraOptions options)
    : options_(Checked(options)),
      period_(PeriodOf(options_.framesPerSecond)),
      renderer_(std::make_shared<const RawRenderer>(options_.scene ? *options_.scene : ChartScene(), options_.sensor,
                                                    options_.seed)),
      faultRng_(options_.seed ^ 0x5DEECE66Dull),
      frame_(size_t(kSensorWidth) * kSensorHeight + kFrameSlack, 0)
{
    for (const Fault& fault : options_.faults) SetFault(fault);
}

CameraModel::~CameraModel()
{
    // The thread must be joined before the members it uses are destroyed; destroying a joinable
    // std::thread would also end the program.
    Detach();
}

void CameraModel::Attach(standin::UsbDeviceLink& bus)
{
    // Ends an earlier attachment first, since assigning to a thread_ that is still joinable would
    // terminate the program.
    Detach();
    std::lock_guard lock(mutex_);
    bus_ = &bus;
    quit_ = false;
    threadPaced_ = standin::CurrentClockMode() == standin::ClockMode::Real;
    // The new thread first waits for mutex_, held here, so thread_ is already assigned when
    // MayEmit compares its id.
    if (threadPaced_)
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "camera");  // for profilers and debuggers
            StreamingThread();
        });
}

void CameraModel::Detach()
{
    std::thread thread;
    {
        std::unique_lock lock(mutex_);
        // Set before StopSending, which may release the lock while it waits; the streaming loop
        // can then already see that it has to end.
        quit_ = true;
        StopSending(lock);
        bus_ = nullptr;
        threadPaced_ = false;
        thread = std::move(thread_);
        wake_.notify_all();
    }
    // Joined only after the lock is released, because the streaming thread needs mutex_ to finish
    // its frame and leave its loop.
    if (thread.joinable()) thread.join();
}

std::vector<uint8_t> CameraModel::Descriptor(uint8_t type, uint8_t index)
{
    if (type == USB_DEVICE_DESCRIPTOR_TYPE) return DeviceDescriptor();
    if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) return ConfigurationDescriptor(options_.endpoints);
    return {};
}

USBD_STATUS CameraModel::BulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length)
{
    std::unique_lock lock(mutex_);
    if (endpointAddress != kCommandEndpoint) return USBD_STATUS_STALL_PID;
    ++counters_.commandsReceived;
    // The length is tested first, so a block that is too short is refused before its bytes are
    // read.
    if (length != 48 || (data[0] | data[1] << 8) != 44) {
        ++counters_.commandsRefused;
        return USBD_STATUS_STALL_PID;
    }
    std::memcpy(counters_.lastCommand.data(), data, 48);
    switch (data[2]) {
    case 14:
        ApplySettingsBlock(data, lock);
        break;
    case 4:
        std::memcpy(cameraData_.data(), data + 16, 16);
        break;
    case 3:
        // The status block is a copy taken at this command: camera data stored later by opcode 4
        // shows up only after another opcode 3.
        status_.fill(0);
        std::memcpy(status_.data() + 4, cameraData_.data(), 16);
        break;
    case 5:
        status_.fill(0);
        WriteU32(status_.data() + 4, settings_.cameraParam3);
        break;
    default:
        break;
    }
    return USBD_STATUS_SUCCESS;
}

void CameraModel::ApplySettingsBlock(const uint8_t* block, std::unique_lock<std::mutex>& lock)
{
    ++counters_.commandsApplied;
    FrameSettings& frame = settings_.frame;
    const uint32_t height = ReadU32(block + 16), width = ReadU32(block + 20);
    // Width and height are accepted or refused as a pair: 1280 x 1025 leaves both unchanged. This
    // bound also keeps a frame within frame_.
    if (width >= 1 && width <= uint32_t(kSensorWidth) && height >= 1 && height <= uint32_t(kSensorHeight)) {
        frame.width = width;
        frame.height = height;
    } else {
        ++counters_.geometryRefused;
    }
    frame.offsetX = ReadU32(block + 24);
    frame.offsetY = ReadU32(block + 28);
    frame.exposal = ReadU32(block + 32);
    frame.gain = {block[36], block[37], block[38]};
    frame.control = block[39];
    settings_.cameraParam1 = block[41];
    settings_.cameraParam2 = block[42];
    settings_.cameraParam3 = ReadU32(block + 44);

    const uint8_t runState = block[40];
    // A block with the streaming state sent to a camera already streaming changes the settings but
    // not start_ or nextFrame_, so numbering and deadlines run on. An unplugged camera does not
    // start again.
    if (runState == kRunStateStreaming && settings_.runState != kRunStateStreaming && !counters_.unplugged) {
        settings_.runState = kRunStateStreaming;
        start_ = standin::Now();
        nextFrame_ = 0;
        // The unplug deadline is fixed at the first start, so stopping and restarting does not
        // postpone it; 2.5 s puts it 25,000,000 ticks after start_.
        if (!everStarted_) {
            everStarted_ = true;
            unplugAt_ = start_ + std::llround(unplugSeconds_ * kTicksPerSecond);
        }
        wake_.notify_all();
    } else if (runState == kRunStateStopped && settings_.runState == kRunStateStreaming) {
        // Must precede StopSending: that call can release the lock while waiting, and MayEmit then
        // has to refuse a new frame.
        settings_.runState = kRunStateStopped;
        StopSending(lock);
    }
}

// Ends the sending of the frame in progress, if any, and waits until its
// emitter has let go (unless the caller is that emitter, called back from
// inside CompleteIn). Afterwards no transfer of that frame goes out.
void CameraModel::StopSending(std::unique_lock<std::mutex>& lock)
{
    // If generation_ was 4, the frame in progress carries 4 and ended becomes 5; SendFrame sees
    // the mismatch before its next transfer, while a frame begun later carries at least 5 and is
    // not waited for.
    const uint64_t ended = ++generation_;
    wake_.notify_all();
    // Only a frame begun before the bump matters: a camera that is behind
    // begins the next frame before this thread wakes, and waiting for no frame
    // at all could then last as long as it keeps sending.
    if (emitting_ && emitter_ != std::this_thread::get_id())
        idle_.wait(lock, [&] { return !emitting_ || emittingGeneration_ >= ended; });
}

void CameraModel::InTransferQueued(uint8_t endpointAddress)
{
    std::array<uint8_t, 64> status;
    standin::UsbDeviceLink* bus;
    {
        std::lock_guard lock(mutex_);
        if (endpointAddress != kStatusEndpoint || options_.endpoints < 3 || !bus_) return;
        // The block is copied so that CompleteIn can run after the lock is released; a callback
        // from the bus that takes mutex_ would otherwise deadlock.
        status = status_;
        bus = bus_;
        ++counters_.statusReads;
    }
    bus->CompleteIn(kStatusEndpoint, status.data(), uint32_t(status.size()));
}

void CameraModel::PortReset()
{
    std::unique_lock lock(mutex_);
    ++counters_.portResets;
    // The run state and nextFrame_ stay as they are, so a streaming camera goes on with the
    // following frame number.
    StopSending(lock);
}

bool CameraModel::UnplugIfDue()
{
    standin::UsbDeviceLink* bus;
    {
        std::lock_guard lock(mutex_);
        if (!UnplugPending() || !bus_ || standin::Now() < unplugAt_) return false;
        // Marked under the lock before the bus is told, so a second caller finds nothing pending
        // and Unplug is called once.
        counters_.unplugged = true;
        settings_.runState = kRunStateStopped;
        ++generation_;
        bus = bus_;
    }
    bus->Unplug();
    return true;
}

bool CameraModel::UnplugPending() const
{
    return unplugArmed_ && everStarted_ && !counters_.unplugged;
}

// When the streaming thread paces the camera, any other thread is refused, which keeps frame_ with
// a single writer.
bool CameraModel::MayEmit() const
{
    if (!bus_ || settings_.runState != kRunStateStreaming) return false;
    return !threadPaced_ || std::this_thread::get_id() == thread_.get_id();
}

// Copies the settings and shares the renderer, so later commands or scene changes do not touch
// this frame. Each call must be followed by SendFrame, which clears emitting_; otherwise
// StopSending could wait forever.
CameraModel::FrameJob CameraModel::BeginFrame(uint64_t frameNumber)
{
    emitting_ = true;
    emittingGeneration_ = generation_;
    emitter_ = std::this_thread::get_id();
    ++counters_.framesStarted;
    return {settings_.frame, renderer_, frameNumber, generation_, bus_};
}

bool CameraModel::EmitFrame()
{
    UnplugIfDue();
    FrameJob job;
    {
        std::lock_guard lock(mutex_);
        if (!MayEmit()) return false;
        job = BeginFrame(nextFrame_++);
    }
    SendFrame(job);
    return true;
}

bool CameraModel::EmitDueFrame()
{
    UnplugIfDue();
    FrameJob job;
    {
        std::lock_guard lock(mutex_);
        if (!MayEmit()) return false;
        const int64_t elapsed = standin::Now() - start_;
        // A negative elapsed time is refused explicitly because integer division rounds toward
        // zero and would make it look like frame 0.
        if (elapsed < 0 || uint64_t(elapsed / period_) < nextFrame_) return false;
        const uint64_t frameNumber = uint64_t(elapsed / period_);
        // With a period of 250,000, an elapsed time of 1,100,000 makes frame 4 the latest due; if
        // nextFrame_ is 2, frames 2 and 3 count as skipped and nextFrame_ becomes 5.
        counters_.framesSkipped += frameNumber - nextFrame_;
        nextFrame_ = frameNumber + 1;
        job = BeginFrame(frameNumber);
    }
    SendFrame(job);
    return true;
}

// A xorshift step whose top 53 bits are scaled to a value from 0 to just below 1. A rate of 1
// therefore hits on every draw.
double CameraModel::NextUniform()
{
    faultRng_ ^= faultRng_ << 13;
    faultRng_ ^= faultRng_ >> 7;
    faultRng_ ^= faultRng_ << 17;
    return double(faultRng_ >> 11) * 0x1.0p-53;
}

// Tries the kinds in enum order and keeps the first hit, so a transfer has at most one fault and
// earlier kinds reduce the share of later ones: babble and lost at 0.5 each lose about a quarter
// of the transfers. Kinds that are off or do not apply use no draw.
CameraModel::TransferPlan CameraModel::PlanTransfer(uint32_t length, bool final)
{
    TransferPlan plan{length, USBD_STATUS_SUCCESS, true, -1};
    for (int k = 0; k < kFaultKinds && plan.fault < 0; ++k) {
        const auto kind = FaultKind(k);
        const double rate = faultRates_[size_t(k)];
        if (rate <= 0 || kind == FaultKind::UnplugAfter) continue;
        if ((kind == FaultKind::Short && final) || (kind == FaultKind::WrongLength && !final)) continue;
        if (NextUniform() >= rate) continue;
        plan.fault = k;
        switch (kind) {
        case FaultKind::Short:
            // The factor runs from 1 to 1023, giving 512 to 523,776 bytes: at least one packet,
            // yet less than a full transfer.
            plan.length = 512 * (1 + uint32_t(NextUniform() * (kFrameTransferBytes / 512 - 1)));
            break;
        case FaultKind::WrongLength:
            // A full 1280 x 1024 frame ends with 262,144 bytes, sent here as 261,632. A remainder
            // of 0 becomes 512, read from the slack behind the image.
            plan.length = length >= 1024 ? length - 512 : length + 512;
            break;
        case FaultKind::Lost:
            plan.send = false;
            break;
        default:
            plan.length = 0;
            plan.status = FaultStatus(kind);
            break;
        }
    }
    return plan;
}

uint8_t FrameStamp(uint64_t frameNumber)
{
    return uint8_t(16 + 8 * (frameNumber % 30));
}

// Reads only constant options and its arguments, so it runs without mutex_; out must hold width x
// height bytes.
void CameraModel::Produce(const RawRenderer& renderer, const FrameSettings& frame, uint64_t frameNumber,
                          uint8_t* out) const
{
    if (options_.stampFrames)
        std::memset(out, FrameStamp(frameNumber), size_t(frame.width) * frame.height);
    else
        renderer.Render(frame, frameNumber, out);
}

void CameraModel::SendFrame(const FrameJob& job)
{
    const size_t bytes = size_t(job.frame.width) * job.frame.height;
    const uint64_t renderStart = ThreadCpuNanoseconds();
    Produce(*job.renderer, job.frame, job.frameNumber, frame_.data());
    const uint64_t renderCpu = ThreadCpuNanoseconds() - renderStart;
    // Clears what a larger earlier frame may have left behind the image, since an overlong final
    // transfer sends these bytes.
    std::memset(frame_.data() + bytes, 0, kFrameSlack);
    {
        std::lock_guard lock(mutex_);
        counters_.renderCpuNanoseconds += renderCpu;
    }

    const std::vector<uint32_t> pattern = TransferPattern(job.frame.width, job.frame.height);
    bool intact = true, abandoned = false;
    size_t offset = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        TransferPlan plan;
        {
            std::lock_guard lock(mutex_);
            // Checked under the lock before each transfer, so after a stop at most the one
            // CompleteIn already under way still finishes.
            if (generation_ != job.generation) {
                abandoned = true;
                break;
            }
            plan = PlanTransfer(pattern[i], i + 1 == pattern.size());
            if (plan.fault >= 0) ++counters_.faultsInjected[size_t(plan.fault)];
        }
        bool taken = false;
        if (plan.send)
            taken =
                job.bus->CompleteIn(kFrameEndpoint, frame_.data() + offset, plan.length, plan.status, job.frameNumber);
        // Advances by the planned length, not the sent one: after a short or lost first transfer,
        // the second still starts at byte 524,288.
        offset += pattern[i];
        std::lock_guard lock(mutex_);
        // A transfer dropped by the lost fault counts as neither sent nor starved; it appears in
        // faultsInjected.
        if (plan.send) ++(taken ? counters_.transfersSent : counters_.transfersStarved);
        intact = intact && taken && plan.fault < 0;
    }
    std::lock_guard lock(mutex_);
    if (abandoned)
        ++counters_.framesAbandoned;
    else if (intact)
        ++counters_.framesSent;
    // Cleared under the same lock that StopSending's wait tests it with, so the wakeup cannot be
    // missed.
    emitting_ = false;
    idle_.notify_all();
}

void CameraModel::StreamingThread()
{
    std::unique_lock lock(mutex_);
    while (!quit_) {
        const bool streaming = settings_.runState == kRunStateStreaming;
        const bool unplugPending = UnplugPending();
        if (!streaming && !unplugPending) {
            // Waits without a condition because the loop tests quit_ and the run state again after
            // any wakeup, spurious ones included.
            wake_.wait(lock);
            continue;
        }
        int64_t wakeAt = INT64_MAX;
        if (streaming) wakeAt = start_ + int64_t(nextFrame_) * period_;
        // A pending unplug sets a deadline even while the camera is stopped, so the thread still
        // wakes for it.
        if (unplugPending) wakeAt = std::min(wakeAt, unplugAt_);
        const int64_t now = standin::Now();
        if (now < wakeAt) {
            // One tick is 100 ns. A notification ends the wait early, and the loop then works out
            // the deadline afresh.
            wake_.wait_for(lock, std::chrono::nanoseconds((wakeAt - now) * 100));
            continue;
        }
        // EmitDueFrame takes mutex_ itself. A stop may slip in before it does, so it checks again
        // whether it may send.
        lock.unlock();
        EmitDueFrame();
        lock.lock();
    }
}

std::vector<uint8_t> CameraModel::RenderFrame(uint64_t frameNumber) const
{
    FrameSettings frame;
    std::shared_ptr<const RawRenderer> renderer;
    {
        std::lock_guard lock(mutex_);
        frame = settings_.frame;
        renderer = renderer_;
    }
    // Uses its own buffer rather than frame_, so it can run while the emitter is sending.
    std::vector<uint8_t> out(size_t(frame.width) * frame.height);
    Produce(*renderer, frame, frameNumber, out.data());
    return out;
}

void CameraModel::SetScene(const Scene& scene)
{
    // Folding the scene takes a while: the camera keeps sending meanwhile.
    auto renderer = std::make_shared<const RawRenderer>(scene, options_.sensor, options_.seed);
    std::lock_guard lock(mutex_);
    renderer_ = std::move(renderer);
}

std::shared_ptr<const RawRenderer> CameraModel::Renderer() const
{
    std::lock_guard lock(mutex_);
    return renderer_;
}

uint64_t CameraModel::NextFrameNumber() const
{
    std::lock_guard lock(mutex_);
    return nextFrame_;
}

void CameraModel::SetFault(const Fault& fault)
{
    // Checked before any state changes, so a refused fault leaves the current one in force.
    CheckFault(fault);
    std::lock_guard lock(mutex_);
    if (fault.kind == FaultKind::UnplugAfter) {
        unplugArmed_ = true;
        unplugSeconds_ = fault.value;
        // Counted from the first start; when streaming has started already, from now.
        if (everStarted_) unplugAt_ = standin::Now() + std::llround(fault.value * kTicksPerSecond);
    } else {
        faultRates_[size_t(fault.kind)] = fault.value;
    }
    // The streaming thread may be asleep until an older deadline and has to take a new unplug time
    // into account.
    wake_.notify_all();
}

// Disarms an unplug that is still pending; a camera already unplugged stays so.
void CameraModel::ClearFaults()
{
    std::lock_guard lock(mutex_);
    faultRates_.fill(0);
    unplugArmed_ = false;
    wake_.notify_all();
}

CameraSettings CameraModel::Settings() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

// Copied under one lock, so the values belong to the same moment; a frame still being sent is in
// framesStarted but not yet in a final count.
CameraCounters CameraModel::Counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

std::array<uint8_t, 16> CameraModel::CameraData() const
{
    std::lock_guard lock(mutex_);
    return cameraData_;
}

std::array<uint8_t, 64> CameraModel::StatusBlock() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

// The remainder is appended even when it is 0: 1280 x 1024 gives 524288, 524288, 262144, and 1024
// x 512 gives 524288, 0. SendFrame relies on the last entry being the final transfer.
std::vector<uint32_t> CameraModel::TransferPattern(uint32_t width, uint32_t height)
{
    const uint64_t bytes = uint64_t(width) * height;
    std::vector<uint32_t> pattern(size_t(bytes / kFrameTransferBytes), kFrameTransferBytes);
    pattern.push_back(uint32_t(bytes % kFrameTransferBytes));
    return pattern;
}

}  // namespace sim
