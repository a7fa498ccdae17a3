// Removal: the camera leaves the bus at a chosen point of its life (before
// RUN, in the middle of a frame, while the reader recovers the pipe, during
// a property exchange with the camera, during a stop). Every request the
// driver holds must come back (cancelled, or with a frame that was complete
// before the camera went), stop, close and uninitialise must run to their
// end, nothing may leak, and the next camera to arrive must stream.
#include <atomic>
#include <cinttypes>
#include <thread>

#include "tests/reliability/reliability_rig.h"

namespace reliability {
namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1024;
constexpr size_t kQueued = 8;  // more than the ready ring holds
constexpr uint64_t kFramesAfterRebringUp = 5;
// How long the pin keeps asking for frames after the camera went: long
// enough for the reader to notice, never a statement about how long it takes.
constexpr auto kAfterUnplug = std::chrono::milliseconds(300);

enum class Point { BeforeRun, MidFrame, DuringRecovery, DuringPropertyExchange, DuringStop };

const char* NameOf(Point p)
{
    switch (p) {
    case Point::BeforeRun:
        return "BeforeRun";
    case Point::MidFrame:
        return "MidFrame";
    case Point::DuringRecovery:
        return "DuringRecovery";
    case Point::DuringPropertyExchange:
        return "DuringPropertyExchange";
    case Point::DuringStop:
        return "DuringStop";
    }
    return "?";
}

// Unplugs the bus from its own thread once `due` holds (polled without
// sleeping, so that a point as short as a pipe recovery is still hit).
class Unplugger {
public:
    Unplugger(standin::UsbBus& bus, std::function<bool()> due)
        : thread_([this, &bus, due = std::move(due)] {
              while (!cancel_.load() && !due()) {
              }
              if (cancel_.load()) return;
              bus.Unplug();
              unplugged_ = true;
          })
    {}
    ~Unplugger() { Join(); }
    void Join()
    {
        if (!thread_.joinable()) return;
        if (!Eventually([this] { return unplugged_.load(); })) {
            ADD_FAILURE() << "the unplug point never came";
            cancel_ = true;
        }
        thread_.join();
    }
    bool Unplugged() const { return unplugged_.load(); }

private:
    std::atomic<bool> cancel_ = false;
    std::atomic<bool> unplugged_ = false;
    std::thread thread_;
};

struct RoundResult {
    uint64_t deliveredBefore = 0;
    uint64_t cancelled = 0;
    uint64_t otherStatus = 0;
    uint64_t exchanges = 0;
};

// One life of a camera that ends with an unplug at `point`.
RoundResult UnplugRound(Point point, uint64_t seed)
{
    RoundResult result;
    Random random(seed);
    sim::CameraOptions cameraOptions;
    cameraOptions.seed = seed;
    standin::UsbBusOptions busOptions;
    busOptions.seed = seed;
    auto camera = SimulatedCamera::Open(cameraOptions, busOptions);
    if (!camera) {
        ADD_FAILURE() << "bring-up failed";
        return result;
    }
    sim::CameraModel& model = camera->Model();
    {
        CapturePin pin(camera->Device(), VideoFormat(kWidth, kHeight));
        if (!pin.Opened()) {
            ADD_FAILURE() << "open failed";
            return result;
        }
        standin::Stream& stream = pin.Stream();
        // Keeps requests queued until the unplug has been seen: the first
        // request back without a frame after it, or a while after it.
        auto pumpThroughUnplug = [&](Unplugger& unplugger) {
            std::chrono::steady_clock::time_point since{};
            pin.Pump(kQueued, [&](standin::ReadRequest& r) {
                if (!unplugger.Unplugged()) return true;
                const auto now = std::chrono::steady_clock::now();
                if (since == std::chrono::steady_clock::time_point{}) since = now;
                return r.status == STATUS_SUCCESS && now - since < kAfterUnplug;
            });
        };
        bool stopped = false;

        switch (point) {
        case Point::BeforeRun: {
            stream.SetState(KSSTATE_ACQUIRE);
            stream.SetState(KSSTATE_PAUSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(random.Below(60)));
            camera->Bus().Unplug();
            // The reader finds the camera gone and ends the run; RUN then
            // only stores the state, and the requests wait for the stop.
            std::this_thread::sleep_for(kAfterUnplug);
            stream.SetState(KSSTATE_RUN);
            for (size_t i = 0; i < kQueued; ++i) pin.Submit();
            break;
        }
        case Point::MidFrame:
            break;  // UnplugMidFrame
        case Point::DuringRecovery: {
            pin.Run();
            model.SetFault({sim::FaultKind::Babble, 0.2});
            const uint64_t aborts = camera->Bus().Counters().aborts;
            Unplugger unplugger(camera->Bus(), [&] { return camera->Bus().Counters().aborts > aborts; });
            pumpThroughUnplug(unplugger);
            break;
        }
        case Point::DuringPropertyExchange: {
            pin.Run();
            std::atomic<bool> stop = false;
            // A failed exchange is not reported (the answer is the previous
            // one); what counts is that none hangs or leaks.
            std::atomic<uint64_t> exchanges = 0;
            std::thread exchanger([&] {
                while (!stop.load()) {
                    uint8_t data[16];
                    camera->GetCameraData(data);
                    ++exchanges;
                }
            });
            const uint64_t start = exchanges.load();
            const uint64_t at = start + 1 + random.Below(20);
            Unplugger unplugger(camera->Bus(), [&] { return exchanges.load() >= at; });
            pumpThroughUnplug(unplugger);
            stop = true;
            exchanger.join();
            result.exchanges = exchanges.load();
            break;
        }
        case Point::DuringStop: {
            pin.Run();
            const uint64_t frames = 3 + random.Below(5);
            pin.Pump(kQueued, [&](standin::ReadRequest&) { return pin.Counts().delivered < frames; });
            const int delayMicroseconds = int(random.Below(20000));
            std::thread unplugger([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
                camera->Bus().Unplug();
            });
            pin.Stop();
            unplugger.join();
            stopped = true;
            break;
        }
        }
        const uint64_t delivered = pin.Counts().delivered;
        if (!stopped) pin.Stop();
        pin.Close();
        result.deliveredBefore = delivered;
        result.cancelled = pin.Counts().cancelled;
        result.otherStatus = pin.Counts().otherStatus;
    }
    camera->Uninitialise();
    return result;
}

// The camera goes after the first or second transfer of a frame, a few
// frames into the run, while the pin keeps requests queued.
RoundResult UnplugMidFrame(uint64_t seed)
{
    RoundResult result;
    Random random(seed);
    standin::UsbBusOptions busOptions;
    busOptions.seed = seed;
    HandFedRig rig(busOptions);
    if (!rig.device) {
        ADD_FAILURE() << "bring-up failed";
        return result;
    }
    {
        CapturePin pin(*rig.device, VideoFormat(kWidth, kHeight));
        if (!pin.Opened()) {
            ADD_FAILURE() << "open failed";
            return result;
        }
        pin.Run();
        for (size_t i = 0; i < kQueued; ++i) pin.Submit();
        const std::vector<uint32_t> pattern = sim::CameraModel::TransferPattern(kWidth, kHeight);
        const uint64_t wholeFrames = 2 + random.Below(6);
        const size_t cutAfter = 1 + random.Below(uint32_t(pattern.size() - 1));
        for (uint64_t frame = 0; frame <= wholeFrames; ++frame) {
            const size_t transfers = frame < wholeFrames ? pattern.size() : cutAfter;
            for (size_t t = 0; t < transfers; ++t) rig.camera.Feed(frame, pattern[t]);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        rig.bus.Unplug();
        // Every request comes back: a frame that was whole before the
        // unplug, or cancelled when the reader finds the camera gone.
        while (pin.Outstanding() > 0 && pin.TakeCompleted(std::chrono::seconds(10))) {
        }
        EXPECT_EQ(pin.Outstanding(), 0u) << "requests still held after the unplug";
        pin.Stop();
        pin.Close();
        result.deliveredBefore = pin.Counts().delivered;
        result.cancelled = pin.Counts().cancelled;
        result.otherStatus = pin.Counts().otherStatus;
    }
    return result;
}

// A fresh camera on the same driver streams whole runs again.
uint64_t BringUpAndStream()
{
    auto camera = SimulatedCamera::Open({}, {});
    if (!camera) return 0;
    CapturePin pin(camera->Device(), VideoFormat(kWidth, kHeight));
    if (!pin.Opened()) return 0;
    pin.Run();
    pin.Pump(kQueued, [&](standin::ReadRequest&) { return pin.Counts().delivered < kFramesAfterRebringUp; });
    pin.Stop();
    pin.Close();
    return pin.Counts().delivered;
}

class Removal : public ReliabilityTest, public ::testing::WithParamInterface<Point> {};

TEST_P(Removal, HeldRequestsComeBackNothingLeaksAndTheNextCameraStreams)
{
    const Point point = GetParam();
    for (int round = 0; round < Scale().removalRounds; ++round) {
        const uint64_t seed = 1000 * (uint64_t(point) + 1) + uint64_t(round);
        RoundResult r = point == Point::MidFrame ? UnplugMidFrame(seed) : UnplugRound(point, seed);
        EXPECT_EQ(r.otherStatus, 0u) << "seed " << seed << ": a request came back with another status";
        LedgerFigures afterUnplug = TakeLedger();
        EXPECT_EQ(afterUnplug.srbs.outstanding, 0u) << "seed " << seed;
        EXPECT_EQ(afterUnplug.liveAllocations, 0u) << "seed " << seed;
        for (const std::string& finding : TakeFindings()) ADD_FAILURE() << "seed " << seed << ": " << finding;

        const uint64_t streamed = BringUpAndStream();
        // Frames already on their way when the pump stops may come on top.
        EXPECT_GE(streamed, kFramesAfterRebringUp) << "seed " << seed << ": the next camera did not stream";
        char text[256];
        std::snprintf(text, sizeof text,
                      "%s seed %" PRIu64 ": delivered %" PRIu64 " before the unplug, %" PRIu64
                      " returned cancelled, %" PRIu64 " camera exchanges; next camera streamed %" PRIu64 "; %s",
                      NameOf(point), seed, r.deliveredBefore, r.cancelled, r.exchanges, streamed,
                      Describe(TakeLedger()).c_str());
        Report("removal", text);
    }
}

INSTANTIATE_TEST_SUITE_P(UnplugPoints, Removal,
                         ::testing::Values(Point::BeforeRun, Point::MidFrame, Point::DuringRecovery,
                                           Point::DuringPropertyExchange, Point::DuringStop),
                         [](const ::testing::TestParamInfo<Point>& info) { return std::string(NameOf(info.param)); });

}  // namespace
}  // namespace reliability
