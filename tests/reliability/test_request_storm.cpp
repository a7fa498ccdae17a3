// Request storm: several threads at once open and close the pin, change its
// state and format, queue capture requests (more than the rings hold, of
// sizes that fit and that do not, with and without short timeouts), cancel
// them, and get and set every device property with random sizes and values,
// while the simulated camera streams. Afterwards every request must have
// come back exactly once (the stand-in's ledger), nothing may leak, and the
// camera must still stream.
//
// A pin is used by the threads only while it is open: like the stream class,
// which cancels a pin's requests and closes it only after its last I/O, the
// storm closes a pin when no other thread is inside a call on it.
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "driver/camera_interface.h"
#include "tests/reliability/reliability_rig.h"

namespace reliability {
namespace {

constexpr size_t kMostOutstanding = 24;  // more than the 16-entry ring and the ready ring

struct FormatChoice {
    uint32_t width, height;
    uint16_t bitCount;
};
// The pin's four sizes, a raw-copy one, and two it must refuse.
const FormatChoice kFormats[] = {
    {1280, 1024, 24}, {1024, 768, 24}, {800, 600, 24}, {640, 480, 24}, {640, 480, 8}, {100, 80, 24}, {1280, 1026, 24},
};

std::vector<uint8_t> RandomFormat(Random& random)
{
    const FormatChoice& f = kFormats[random.Below(std::size(kFormats))];
    const int64_t periods[] = {250000, 500000, 50000, 0};
    return VideoFormat(f.width, f.height, periods[random.Below(4)], f.bitCount);
}

// The pin the threads share, and the requests they submitted.
class SharedPin {
public:
    explicit SharedPin(standin::Device& device) : device_(device) {}

    // Runs fn on the open pin (if any) with the pin kept open meanwhile.
    template <typename Fn>
    void Use(Fn&& fn)
    {
        std::shared_lock lock(gate_);
        if (stream_) fn(*stream_);
    }
    // Closes the pin if open, and opens it again (now and then it stays closed
    // until the next call).
    void Reopen(Random& random)
    {
        std::unique_lock lock(gate_);
        if (stream_) {
            stream_->Close();
            stream_.reset();
            ++closes_;
        }
        if (random.Below(4) != 0) {
            std::vector<uint8_t> format = RandomFormat(random);
            NTSTATUS status = STATUS_SUCCESS;
            stream_ = device_.OpenStream(0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &status);
            if (stream_) {
                stream_->IndicateMasterClock(&clock_);
                ++opens_;
            }
        }
    }
    void CloseForGood()
    {
        std::unique_lock lock(gate_);
        if (stream_) {
            stream_->SetState(KSSTATE_STOP);
            stream_->Close();
            stream_.reset();
        }
    }
    standin::MasterClock& Clock() { return clock_; }

    // Submitted requests, for the cancel thread and the final count.
    void Track(std::shared_ptr<standin::ReadRequest> r)
    {
        std::lock_guard lock(mutex_);
        std::erase_if(live_, [](const auto& x) { return x->completed.load(std::memory_order_acquire); });
        live_.push_back(std::move(r));
        ++submitted_;
    }
    std::shared_ptr<standin::ReadRequest> Pick(Random& random)
    {
        std::lock_guard lock(mutex_);
        if (live_.empty()) return nullptr;
        return live_[random.Below(uint32_t(live_.size()))];
    }
    size_t Live()
    {
        std::lock_guard lock(mutex_);
        std::erase_if(live_, [](const auto& x) { return x->completed.load(std::memory_order_acquire); });
        return live_.size();
    }
    uint64_t Submitted()
    {
        std::lock_guard lock(mutex_);
        return submitted_;
    }
    uint64_t opens_ = 0, closes_ = 0;

private:
    standin::Device& device_;
    std::shared_mutex gate_;
    std::unique_ptr<standin::Stream> stream_;
    standin::MasterClock clock_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<standin::ReadRequest>> live_;
    uint64_t submitted_ = 0;
};

struct StormCounts {
    std::atomic<uint64_t> controls = 0, reads = 0, cancels = 0, properties = 0, completedWithFrame = 0,
                          completedCancelled = 0, completedOther = 0;
};

// State changes mostly walk up towards RUN and stay there a while (so that
// runs deliver frames now and then); the rest jump anywhere.
KSSTATE NextState(Random& random, KSSTATE current)
{
    const KSSTATE states[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
    if (random.Below(4) == 0) return states[random.Below(4)];
    return states[std::min<uint32_t>(3, uint32_t(current) + 1)];
}

void ControlThread(SharedPin& pin, Random random, std::atomic<bool>& stop, StormCounts& counts)
{
    while (!stop.load()) {
        pin.Use([&](standin::Stream& stream) {
            switch (random.Below(8)) {
            case 0:
            case 1:
            case 2: {
                KSSTATE state = KSSTATE_STOP;
                stream.GetState(&state);
                stream.SetState(NextState(random, state));
                break;
            }
            case 3: {
                std::vector<uint8_t> format = RandomFormat(random);
                stream.SetFormat(reinterpret_cast<const KSDATAFORMAT*>(format.data()));
                break;
            }
            case 4: {
                std::vector<uint8_t> format = RandomFormat(random);
                stream.ProposeFormat(reinterpret_cast<const KSDATAFORMAT*>(format.data()));
                break;
            }
            case 5: {
                KSSTATE state;
                stream.GetState(&state);
                break;
            }
            case 6: {
                uint8_t buffer[64] = {};
                const GUID sets[] = {KSPROPSETID_Connection, PROPSETID_VIDCAP_DROPPEDFRAMES,
                                     PROPSETID_VIDCAP_VIDEOCONTROL};
                const ULONG ids[] = {KSPROPERTY_CONNECTION_ALLOCATORFRAMING, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                                     KSPROPERTY_VIDEOCONTROL_CAPS};
                const uint32_t k = random.Below(3);
                stream.GetProperty(sets[k], ids[k], buffer, 8 + random.Below(57));
                break;
            }
            default:
                stream.IndicateMasterClock(random.Below(4) == 0 ? nullptr : &pin.Clock());
                break;
            }
        });
        ++counts.controls;
        // Long enough between changes that runs deliver frames now and then.
        std::this_thread::sleep_for(std::chrono::microseconds(random.Below(50000)));
    }
}

void DataThread(SharedPin& pin, Random random, std::atomic<bool>& stop, StormCounts& counts)
{
    const uint32_t sizes[] = {1280 * 1024 * 3, 1024 * 768 * 3, 800 * 600 * 3, 640 * 480 * 3, 640 * 480, 4096, 0};
    const ULONG timeouts[] = {0, 1, 2, 10};
    StormCounts* tally = &counts;
    while (!stop.load()) {
        if (pin.Live() < kMostOutstanding) {
            pin.Use([&](standin::Stream& stream) {
                if (random.Below(50) == 0) {
                    stream.SubmitWrite();
                    return;
                }
                auto request =
                    stream.SubmitRead(sizes[random.Below(std::size(sizes))],
                                      timeouts[random.Below(std::size(timeouts))], [tally](standin::ReadRequest& r) {
                                          if (r.status == STATUS_SUCCESS)
                                              ++tally->completedWithFrame;
                                          else if (r.status == STATUS_CANCELLED)
                                              ++tally->completedCancelled;
                                          else
                                              ++tally->completedOther;
                                      });
                pin.Track(std::move(request));
                ++counts.reads;
            });
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random.Below(4000)));
    }
}

void CancelThread(SharedPin& pin, Random random, std::atomic<bool>& stop, StormCounts& counts)
{
    while (!stop.load()) {
        if (auto request = pin.Pick(random)) {
            pin.Use([&](standin::Stream& stream) { stream.Cancel(request); });
            ++counts.cancels;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random.Below(20000)));
    }
}

uint32_t RandomValue(Random& random)
{
    switch (random.Below(4)) {
    case 0:
        return random.Below(2);
    case 1:
        return random.Below(256);
    case 2:
        return random.Below(5000);
    default:
        return uint32_t(random.Next());
    }
}

void PropertyThread(standin::Device& device, Random random, std::atomic<bool>& stop, StormCounts& counts)
{
    while (!stop.load()) {
        uint8_t buffer[40];
        for (uint8_t& b : buffer) b = uint8_t(random.Next());
        const uint32_t size = random.Below(2) == 0 ? (random.Below(2) ? 4 : 16) : random.Below(sizeof buffer + 1);
        const uint32_t value = RandomValue(random);
        std::memcpy(buffer, &value, sizeof value);
        if (random.Below(8) == 0) {
            // The video control set: fixed answers, one of them writable.
            device.GetDeviceProperty(PROPSETID_VIDCAP_VIDEOCONTROL, random.Below(5), buffer, size);
        } else {
            const uint32_t id = random.Below(kCameraSettingsCount + 2);
            // Camera data lands in the geometry of the command block, and a
            // random geometry stops every frame until the next format
            // change: written rarely, so that runs still deliver.
            if (random.Below(2) == 0 || (id == kCameraData && random.Below(20) != 0))
                device.GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, buffer, size);
            else
                device.SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, buffer, size);
        }
        ++counts.properties;
        std::this_thread::sleep_for(std::chrono::microseconds(random.Below(3000)));
    }
}

void OpenCloseThread(SharedPin& pin, Random random, std::atomic<bool>& stop)
{
    while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random.Below(1500)));
        pin.Reopen(random);
    }
}

class RequestStorm : public ReliabilityTest {};

TEST_F(RequestStorm, EveryRequestComesBackOnceAndTheCameraStillStreams)
{
    for (int s = 0; s < Scale().stormSeeds; ++s) {
        const uint64_t seed = 7000 + uint64_t(s);
        sim::CameraOptions cameraOptions;
        cameraOptions.seed = seed;
        standin::UsbBusOptions busOptions;
        busOptions.seed = seed;
        auto camera = SimulatedCamera::Open(cameraOptions, busOptions);
        ASSERT_TRUE(camera);
        StormCounts counts;
        SharedPin pin(camera->Device());
        {
            Random random(seed);
            pin.Reopen(random);
            std::atomic<bool> stop = false;
            std::vector<std::thread> threads;
            threads.emplace_back(ControlThread, std::ref(pin), Random(seed + 1), std::ref(stop), std::ref(counts));
            threads.emplace_back(ControlThread, std::ref(pin), Random(seed + 2), std::ref(stop), std::ref(counts));
            threads.emplace_back(DataThread, std::ref(pin), Random(seed + 3), std::ref(stop), std::ref(counts));
            threads.emplace_back(CancelThread, std::ref(pin), Random(seed + 4), std::ref(stop), std::ref(counts));
            threads.emplace_back(PropertyThread, std::ref(camera->Device()), Random(seed + 5), std::ref(stop),
                                 std::ref(counts));
            threads.emplace_back(PropertyThread, std::ref(camera->Device()), Random(seed + 6), std::ref(stop),
                                 std::ref(counts));
            threads.emplace_back(OpenCloseThread, std::ref(pin), Random(seed + 7), std::ref(stop));
            std::this_thread::sleep_for(std::chrono::duration<double>(Scale().stormSeconds));
            stop = true;
            for (std::thread& t : threads) t.join();
            pin.CloseForGood();
        }
        EXPECT_EQ(pin.Live(), 0u) << "seed " << seed << ": requests still held after the pin closed";
        const uint64_t completed = counts.completedWithFrame + counts.completedCancelled + counts.completedOther;
        EXPECT_EQ(completed, counts.reads.load()) << "seed " << seed;

        // The camera still streams, from a pin opened afresh (format
        // application rewrites the geometry a camera-data write replaced).
        uint64_t afterwards = 0;
        {
            CapturePin fresh(camera->Device(), VideoFormat(640, 480));
            ASSERT_TRUE(fresh.Opened());
            fresh.Run();
            fresh.Pump(5, [&](standin::ReadRequest& r) { return r.status != STATUS_SUCCESS || ++afterwards < 5; });
            fresh.Stop();
            fresh.Close();
        }
        EXPECT_EQ(afterwards, 5u) << "seed " << seed << ": the camera did not stream after the storm";
        camera->Uninitialise();
        LedgerFigures figures = TakeLedger(&camera->Bus(), &camera->Model());
        EXPECT_EQ(figures.srbs.outstanding, 0u);
        EXPECT_EQ(figures.liveAllocations, 0u);
        char text[400];
        std::snprintf(text, sizeof text,
                      "seed %" PRIu64 ", %.0f s: %" PRIu64 " opens, %" PRIu64 " closes, %" PRIu64
                      " control requests, %" PRIu64 " capture requests (%" PRIu64 " with a frame, %" PRIu64
                      " cancelled, %" PRIu64 " other), %" PRIu64 " cancels, %" PRIu64
                      " property requests; afterwards %" PRIu64 " frames",
                      seed, Scale().stormSeconds, pin.opens_, pin.closes_, counts.controls.load(), counts.reads.load(),
                      counts.completedWithFrame.load(), counts.completedCancelled.load(), counts.completedOther.load(),
                      counts.cancels.load(), counts.properties.load(), afterwards);
        Report("request storm", text);
        Report("request storm", "seed " + std::to_string(seed) + " ledger: " + Describe(figures));
        for (const std::string& finding : TakeFindings()) ADD_FAILURE() << "seed " << seed << ": " << finding;
    }
}

}  // namespace
}  // namespace reliability
