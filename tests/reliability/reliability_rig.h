// Shared pieces of the reliability programmes: the scale of a run (short in
// CI, long in the stress build), a fixture that loads the driver on a fresh
// stand-in and fails on any verifier finding, the simulated camera brought
// up through the host layer, a capture pin that keeps requests queued, the
// ledger figures every programme reports, and the check that a delivered
// raw frame is one whole camera frame.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ks.h"
#include "platform/standin.h"
#include "platform/stream_class_host.h"
#include "platform/usb_bus.h"
#include "sim/camera_model.h"
#include "tests/support/driver_test.h"
#include "tests/support/eventually.h"

namespace reliability {

// How long and how wide each programme runs. reliability_tests links the CI
// scale (scale_ci.cpp); the stress program links the long one.
struct ProgrammeScale {
    const char* name;
    // Allocation failure at random: seeds per rate (each a whole run).
    int randomAllocationSeeds;
    // Frames streamed in the allocation-failure scenario.
    int allocationScenarioFrames;
    // Bus chaos: camera transfers per fault rate, and the frame rate of the
    // camera and the pin (at most 200, the fastest the pin offers).
    uint64_t chaosTransfersPerRate;
    double chaosFramesPerSecond;
    // Removal: rounds per unplug point, each with its own seed.
    int removalRounds;
    // Request storm: seconds of storm per seed, and seeds.
    double stormSeconds;
    int stormSeeds;
    // Soak: seconds per pipeline, and the allowed deviation of the delivered
    // frame rate from the camera's 40 frames/s (fraction, both ways); none
    // where the rate says nothing of the driver (frames must still flow).
    double soakSeconds;
    std::optional<double> soakRateBand;
    // Growth of resident memory allowed between the end of the warm-up and
    // the end of the soak.
    double soakResidentGrowthMiB;
};
const ProgrammeScale& Scale();

// The driver loaded on a fresh stand-in (DriverTest), for programmes that
// may run many whole lifecycles in one test.
class ReliabilityTest : public DriverTest {
protected:
    explicit ReliabilityTest(standin::ClockMode mode = standin::ClockMode::Real) : DriverTest(mode) {}

    // Starts the stand-in afresh within one test (for programmes that run
    // many whole lifecycles): the same as SetUp, after checking and clearing
    // what the previous lifecycle left. Returns the findings of that check.
    std::vector<std::string> Restart(standin::ClockMode mode);
};

// Everything the verifier reports at the end of a lifecycle (violations,
// leaks, live work), cleared afterwards.
std::vector<std::string> TakeFindings();

// An RGB24 (bitCount 24) or raw-copy (any other bitCount: biSizeImage W x H)
// video-info format for the pin.
std::vector<uint8_t> VideoFormat(uint32_t width, uint32_t height, int64_t avgTimePerFrame = 250000,
                                 uint16_t bitCount = 24);
uint32_t ImageBytes(const std::vector<uint8_t>& format);

// The simulated camera on its bus, brought up through the driver. The model
// is attached once the bus exists and detached before the bus goes.
class SimulatedCamera {
public:
    // Null (with the status in *status) when the driver refuses the device.
    static std::unique_ptr<SimulatedCamera> Open(sim::CameraOptions camera, standin::UsbBusOptions bus,
                                                 NTSTATUS* status = nullptr);
    // The same with a model the caller keeps (and may attach again later):
    // building a model renders its scene, which a programme that brings up
    // hundreds of cameras does once.
    static std::unique_ptr<SimulatedCamera> Open(sim::CameraModel& model, standin::UsbBusOptions bus,
                                                 NTSTATUS* status = nullptr);
    ~SimulatedCamera();

    sim::CameraModel& Model() { return *model_; }
    standin::UsbBus& Bus() { return *bus_; }
    standin::Device& Device() { return *device_; }
    // Uninitialises the driver's camera now (SRB_UNINITIALIZE_DEVICE and the
    // stand-in's checks); the bus and the model stay for their counters.
    void Uninitialise();

    // One 32-bit camera setting through the private property set.
    NTSTATUS GetSetting(uint32_t id, uint32_t* value);
    NTSTATUS SetSetting(uint32_t id, uint32_t value);
    // The 16 bytes of camera data (an exchange with the camera).
    NTSTATUS GetCameraData(uint8_t data[16]);

private:
    SimulatedCamera() = default;
    std::unique_ptr<sim::CameraModel> ownModel_;
    sim::CameraModel* model_ = nullptr;
    std::unique_ptr<standin::UsbBus> bus_;
    std::unique_ptr<standin::Device> device_;
};

// A camera whose frame transfers the test hands to the bus one by one, so a
// test decides what each read receives and when (an unplug between two
// transfers of a frame, a run of missing transfers, a failing one).
// Commands and status go to a simulated camera that never streams by itself.
class HandFedCamera : public standin::UsbDeviceModel {
public:
    void SetBus(standin::UsbBus* bus) { bus_ = bus; }
    std::vector<uint8_t> Descriptor(uint8_t type, uint8_t index) override;
    USBD_STATUS BulkOut(uint8_t endpoint, const uint8_t* data, uint32_t length) override;
    void InTransferQueued(uint8_t endpoint) override;
    // Hands `length` bytes of stamped frame `frame` to the oldest pending
    // read of the frame pipe (waiting for one to be pending), with the status.
    bool Feed(uint64_t frame, uint32_t length, USBD_STATUS status = USBD_STATUS_SUCCESS);
    // Every transfer of one stamped width x height frame, up to the first
    // that finds no read pending.
    bool FeedFrame(uint64_t frame, uint32_t width, uint32_t height);

private:
    // Completes the oldest pending read of the frame pipe (waiting for one).
    bool Complete(const uint8_t* data, uint32_t length, USBD_STATUS status = USBD_STATUS_SUCCESS);

    sim::CameraModel inner_;  // never attached: it only keeps the settings and the status block
    standin::UsbBus* bus_ = nullptr;
};

// The hand-fed camera on its own bus, brought up through the driver.
struct HandFedRig {
    explicit HandFedRig(standin::UsbBusOptions options = {});
    ~HandFedRig();
    HandFedCamera camera;
    standin::UsbBus bus;
    std::unique_ptr<standin::Device> device;  // null when the bring-up failed
};

// Completed capture requests handed from the completing context (a DPC, a
// stop sweep, a cancel) to the test thread.
class CompletionQueue {
public:
    void Push(standin::ReadRequest* request);
    // Null when nothing completes within the timeout.
    standin::ReadRequest* Pop(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<standin::ReadRequest*> done_;
};

// What a capture pin saw.
struct CaptureCounts {
    uint64_t submitted = 0;
    uint64_t delivered = 0;  // completed with STATUS_SUCCESS
    uint64_t cancelled = 0;  // completed with STATUS_CANCELLED
    uint64_t otherStatus = 0;
    int64_t lastPictureNumber = 0;
    int64_t lastDropCount = 0;
};

// The capture pin of one camera, opened with a format, with a master clock.
// Requests are submitted with a completion that queues them, so the test
// thread sees each completion once, in order.
class CapturePin {
public:
    CapturePin(standin::Device& device, std::vector<uint8_t> format);
    ~CapturePin();  // Close()

    bool Opened() const { return stream_ != nullptr; }
    NTSTATUS OpenStatus() const { return openStatus_; }
    standin::Stream& Stream() { return *stream_; }
    uint32_t ImageBytes() const { return imageBytes_; }
    standin::MasterClock& Clock() { return clock_; }

    // STOP -> ACQUIRE -> PAUSE -> RUN.
    void Run();
    void Submit(uint32_t bytes = 0, ULONG timeoutSeconds = 10);
    // Keeps `depth` requests outstanding and hands every completed one to
    // onDone, until onDone returns false or nothing completes for `stall`.
    // Returns false on a stall.
    bool Pump(size_t depth, const std::function<bool(standin::ReadRequest&)>& onDone,
              std::chrono::milliseconds stall = std::chrono::seconds(10));
    // RUN -> PAUSE -> STOP, then collects every outstanding request (each
    // must come back; a missing one is a test failure).
    void Stop();
    // Closes the pin (a held request is then reported by the stand-in).
    void Close();

    size_t Outstanding() const { return requests_.size(); }
    const CaptureCounts& Counts() const { return counts_; }
    // Takes one completed request off the queue, counting it.
    std::shared_ptr<standin::ReadRequest> TakeCompleted(std::chrono::milliseconds timeout);

private:
    void Count(const standin::ReadRequest& request);

    std::vector<uint8_t> format_;
    uint32_t imageBytes_ = 0;
    standin::MasterClock clock_;
    CompletionQueue queue_;  // outlives the stream: completions may push until it closes
    std::unique_ptr<standin::Stream> stream_;
    NTSTATUS openStatus_ = STATUS_SUCCESS;
    // Submitted and not yet taken off the queue (test thread only).
    std::map<standin::ReadRequest*, std::shared_ptr<standin::ReadRequest>> requests_;
    CaptureCounts counts_;
};

// Ledger figures of one programme run, taken at its end.
struct LedgerFigures {
    standin::SrbLedger srbs;
    uint64_t allocationAttempts = 0;
    uint64_t allocationFailures = 0;
    size_t liveAllocations = 0;
    size_t liveBytes = 0;
    bool haveBus = false;
    standin::UsbBusCounters bus;
    bool haveCamera = false;
    sim::CameraCounters camera;
};
LedgerFigures TakeLedger(standin::UsbBus* bus = nullptr, const sim::CameraModel* camera = nullptr);
std::string Describe(const LedgerFigures& figures);
// Prints "[ figures  ] <programme>: <text>" and records it in the test's XML
// output, so a run's figures can be read off its log.
void Report(const std::string& programme, const std::string& text);

// A delivered raw-copy frame of a stamping camera is whole when every byte
// carries one camera frame's stamp. Returns the stamp, or -1 (with the first
// offending offset in *where) when the frame mixes stamps.
int WholeFrameStamp(const uint8_t* data, size_t bytes, size_t* where = nullptr);

// A delivered raw-copy frame of a stamping camera after per-site tables:
// every sample equals the sample of its Bayer site class in the top-left
// 2 x 2 cell (a table torn during the frame shows as two values in a class).
bool UniformPerSite(const uint8_t* data, uint32_t width, uint32_t height);

using support::Eventually;

// A small deterministic generator for the programmes' random choices.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next();
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : uint32_t(Next() % n); }
    double Uniform() { return double(Next() >> 11) * 0x1.0p-53; }

private:
    uint64_t state_;
};

// Resident set size of this process, bytes (Linux /proc).
size_t ResidentBytes();

}  // namespace reliability
