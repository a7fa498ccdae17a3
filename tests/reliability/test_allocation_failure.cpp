// Allocation failure: a whole camera life (bring-up, streaming with property
// traffic, a format change, the refined demosaic, a flat-field calibration,
// teardown) with pool allocations failing at random (seeded, 1 % and 6 %),
// and once more with each allocation of the life failing on its own, so
// that every allocation site the life reaches fails at least once. No
// crash, no hang, no leak, no verifier finding, and every request completes.
//
// The life runs under the manual clock with the bus completing inline and
// the camera paced by hand, so the sequence of allocations is the same in
// every run: attempt k of a run that fails attempt k is at the same site as
// attempt k of the run that fails none. A real-time variant adds the
// concurrency of the real clock (verdicts are the same, figures vary).
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <map>
#include <set>
#include <thread>

#include "driver/adapter/camera_state.h"
#include "tests/reliability/reliability_rig.h"

namespace reliability {
namespace {

constexpr int64_t kPeriod = 250000;
constexpr size_t kQueued = 3;

// At random rates a refused bring-up or open is tried again, as a new
// plug-in or a new graph would, so that failures late in the life are
// reached at any rate. Failing one attempt at a time needs no second try:
// the later attempts have runs of their own.
constexpr int kBringUpTries = 400;
constexpr int kOpenTries = 50;
// The pin's formats: the life starts small (the per-frame work is not what
// is tested) and changes to another size midway.
constexpr uint32_t kLifeWidth = 640, kLifeHeight = 480;
constexpr uint32_t kChangedWidth = 800, kChangedHeight = 600;

struct Outcome {
    int bringUps = 0;  // tries, the successful one included
    int opens = 0;
    bool opened = false;
    CaptureCounts counts;
};

std::unique_ptr<SimulatedCamera> BringUp(sim::CameraModel& model, standin::UsbBusOptions bus, Outcome& outcome,
                                         bool tryAgain)
{
    while (outcome.bringUps < (tryAgain ? kBringUpTries : 1)) {
        ++outcome.bringUps;
        if (auto camera = SimulatedCamera::Open(model, bus)) return camera;
    }
    return nullptr;
}

std::unique_ptr<CapturePin> OpenPin(SimulatedCamera& camera, Outcome& outcome, bool tryAgain)
{
    while (outcome.opens < (tryAgain ? kOpenTries : 1)) {
        ++outcome.opens;
        auto pin = std::make_unique<CapturePin>(camera.Device(), VideoFormat(kLifeWidth, kLifeHeight));
        if (pin->Opened()) {
            outcome.opened = true;
            return pin;
        }
    }
    return nullptr;
}

// The property traffic before frame f of the life: one refined frame (the
// workspace is taken at first use), a flat-field calibration (the gain map
// file is written), a camera exchange, a white balance, bad-pixel detection.
void PropertyStep(SimulatedCamera& camera, int f)
{
    uint8_t data[16] = {};
    switch (f % 5) {
    case 0:
        camera.SetSetting(kGamma, 20);
        camera.GetCameraData(data);
        break;
    case 1:
        camera.SetSetting(kClearView, 1);
        break;
    case 2:
        camera.SetSetting(kClearView, 0);
        camera.SetSetting(kFlatFieldRequest, 1);
        break;
    case 3:
        camera.SetSetting(kWhiteBalanceRequest, 1);
        break;
    default:
        camera.SetSetting(kBadPixelRequest, 1);
        break;
    }
}

// Manual clock: the test emits each frame, the bus completes inline in this
// thread, work items run when asked, and time moves only by AdvanceClock.
// Only the reader thread runs by itself; the life waits for it to have its
// reads in flight before each frame (it allocates nothing on that path).
Outcome ManualLife(sim::CameraModel& model, int frames, bool tryAgain)
{
    Outcome outcome;
    standin::UsbBusOptions busOptions;
    busOptions.inlineCompletion = true;
    busOptions.pendFraction = 0;
    auto camera = BringUp(model, busOptions, outcome, tryAgain);
    if (!camera) return outcome;
    std::unique_ptr<CapturePin> pin = OpenPin(*camera, outcome, tryAgain);
    // The reader has its reads in flight; false when there is no reader (its
    // creation failed, or it ended the run).
    auto readsInFlight = [&] {
        standin::UsbBus& bus = camera->Bus();
        if (!bus.WaitForPendingIn(sim::kFrameEndpoint, 1, 100)) return false;
        return Eventually(
            [&] {
                KSSTATE state = KSSTATE_RUN;
                pin->Stream().GetState(&state);
                return state == KSSTATE_STOP || bus.PendingIn(sim::kFrameEndpoint) == kReadSlotCount;
            },
            std::chrono::seconds(2));
    };
    if (pin) {
        standin::Stream& stream = pin->Stream();
        stream.SetState(KSSTATE_ACQUIRE);
        stream.SetState(KSSTATE_PAUSE);
        readsInFlight();
        stream.SetState(KSSTATE_RUN);
        for (int f = 0; f < frames; ++f) {
            while (pin->Outstanding() < kQueued) pin->Submit();
            PropertyStep(*camera, f);
            if (f == 1 && camera->Bus().PendingIn(sim::kFrameEndpoint) > 0) {
                // One frame whose transfers fail: the reader recovers the
                // pipe on its own thread while this one waits for it to be
                // back with its reads in flight (or to have ended the run).
                const standin::UsbBusCounters before = camera->Bus().Counters();
                model.SetFault({sim::FaultKind::Babble, 1.0});
                // Not sent when the camera never got the run command.
                const bool sent = model.EmitFrame();
                model.ClearFaults();
                // Its reads are back in flight once it has asked the port
                // (the failed transfers left three of them out until then).
                if (sent) {
                    Eventually(
                        [&] {
                            KSSTATE state = KSSTATE_RUN;
                            stream.GetState(&state);
                            return state == KSSTATE_STOP ||
                                   (camera->Bus().Counters().portStatusQueries > before.portStatusQueries &&
                                    camera->Bus().PendingIn(sim::kFrameEndpoint) == kReadSlotCount);
                        },
                        std::chrono::seconds(3));
                }
            }
            model.EmitFrame();
            readsInFlight();
            standin::RunWorkItems();
            standin::AdvanceClock(kPeriod);
            while (pin->TakeCompleted(std::chrono::milliseconds(0))) {
            }
        }
        // The frames still ready fall due.
        standin::AdvanceClock(2 * kPeriod);
        camera->SetSetting(kClearView, 0);
        // A format change between runs, then one frame of the new size.
        standin::RunWorkItems();
        stream.SetState(KSSTATE_STOP);
        std::vector<uint8_t> changed = VideoFormat(kChangedWidth, kChangedHeight);
        stream.SetFormat(reinterpret_cast<const KSDATAFORMAT*>(changed.data()));
        stream.SetState(KSSTATE_PAUSE);
        readsInFlight();
        stream.SetState(KSSTATE_RUN);
        pin->Submit(kChangedWidth * kChangedHeight * 3);
        model.EmitFrame();
        readsInFlight();
        standin::RunWorkItems();
        standin::AdvanceClock(2 * kPeriod);
        standin::RunWorkItems();
        pin->Stop();
        pin->Close();
        outcome.counts = pin->Counts();
    }
    camera->Uninitialise();
    return outcome;
}

// Real clock: the camera paces itself and the pin pumps for a number of
// delivered or returned frames, with property traffic from a second thread.
Outcome RealTimeLife(sim::CameraModel& model, int frames)
{
    Outcome outcome;
    auto camera = BringUp(model, {}, outcome, true);
    if (!camera) return outcome;
    if (auto pin = OpenPin(*camera, outcome, true)) {
        pin->Run();
        std::atomic<bool> stop = false;
        std::thread traffic([&] {
            for (int f = 0; !stop.load(); ++f) {
                PropertyStep(*camera, f);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        uint64_t seen = 0;
        pin->Pump(
            kQueued, [&](standin::ReadRequest&) { return ++seen < uint64_t(3 * frames); }, std::chrono::seconds(1));
        stop = true;
        traffic.join();
        pin->Stop();
        pin->Close();
        outcome.counts = pin->Counts();
    }
    camera->Uninitialise();
    return outcome;
}

std::string Summary(const Outcome& o)
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "bring-up tries %d, open tries %d, %" PRIu64 " requests: %" PRIu64 " with a frame, %" PRIu64
                  " cancelled, %" PRIu64 " other",
                  o.bringUps, o.opens, o.counts.submitted, o.counts.delivered, o.counts.cancelled,
                  o.counts.otherStatus);
    return text;
}

std::string Joined(const std::vector<std::string>& items)
{
    std::string s;
    for (const std::string& item : items) s += (s.empty() ? "" : ", ") + item;
    return s;
}

class AllocationFailure : public ReliabilityTest {
protected:
    AllocationFailure() : ReliabilityTest(standin::ClockMode::Manual) {}

    // Runs one life with the injection set up by `inject`, then checks what
    // the verifier found and starts the stand-in afresh.
    template <typename Life>
    Outcome Checked(standin::ClockMode mode, Life life, const std::function<void()>& inject, const std::string& what)
    {
        for (const std::string& finding : Restart(mode)) ADD_FAILURE() << "before " << what << ": " << finding;
        inject();
        Outcome outcome = life();
        standin::StopFailingAllocations();
        EXPECT_EQ(standin::Ledger().outstanding, 0u) << what;
        for (const std::string& finding : TakeFindings()) ADD_FAILURE() << what << ": " << finding;
        return outcome;
    }
};

TEST_F(AllocationFailure, EveryAllocationOfALifeFailsOnceWithoutHarm)
{
    const int frames = Scale().allocationScenarioFrames;
    sim::CameraOptions cameraOptions;
    cameraOptions.stampFrames = true;  // cheap frames: the pixels do not matter here
    sim::CameraModel model(cameraOptions);
    auto life = [&] { return ManualLife(model, frames, false); };

    // The life without failures: its attempts and sites, twice, to show that
    // the sequence repeats.
    Outcome clean = Checked(
        standin::ClockMode::Manual, life, [] {}, "the clean life");
    EXPECT_GT(clean.counts.delivered, 0u) << "the clean life delivered no frame";
    const uint64_t attempts = standin::AllocationsMade();
    const std::vector<std::string> sites = standin::AllocationSites();
    Checked(
        standin::ClockMode::Manual, life, [] {}, "the clean life again");
    ASSERT_EQ(standin::AllocationsMade(), attempts) << "the life does not repeat its allocations";
    ASSERT_EQ(standin::AllocationSites(), sites);

    uint64_t notReached = 0;
    std::map<std::string, uint64_t> outcomes;
    for (uint64_t k = 1; k <= attempts; ++k) {
        const std::string what = "failing attempt " + std::to_string(k);
        Outcome o = Checked(
            standin::ClockMode::Manual, life, [k] { standin::FailAllocationNumber(k); }, what);
        if (standin::AllocationFailuresInjected() != 1) ++notReached;
        ++outcomes[o.counts.submitted == 0 ? (o.opens == 0 ? "bring-up refused" : "open refused") : "streamed"];
    }
    EXPECT_EQ(notReached, 0u) << "attempts that a failure earlier in the life no longer reached... the "
                                 "sequence is not the same";

    // The reader thread that cannot be created (not an allocation).
    Outcome noThread = Checked(
        standin::ClockMode::Manual, life, [] { standin::FailThreadCreations(1); }, "no reader thread");

    std::string tally;
    for (const auto& [kind, n] : outcomes) tally += (tally.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    Report("allocation failure", "each of " + std::to_string(attempts) + " allocations of a " + std::to_string(frames) +
                                     "-frame life failed alone: " + tally + "; clean life: " + Summary(clean) +
                                     "; no reader thread: " + Summary(noThread));
    Report("allocation failure", std::to_string(sites.size()) + " sites covered: " + Joined(sites));
}

struct RandomCase {
    double rate;
    standin::ClockMode mode;
};

class RandomAllocationFailure : public AllocationFailure, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(RandomAllocationFailure, ALifeWithFailuresAtRandomEndsClean)
{
    const RandomCase c = GetParam();
    const int frames = Scale().allocationScenarioFrames;
    const bool manual = c.mode == standin::ClockMode::Manual;
    sim::CameraOptions cameraOptions;
    cameraOptions.stampFrames = true;
    sim::CameraModel model(cameraOptions);
    std::set<std::string> sites;
    for (int s = 1; s <= Scale().randomAllocationSeeds; ++s) {
        const uint64_t seed = uint64_t(s);
        char what[64];
        std::snprintf(what, sizeof what, "rate %g seed %" PRIu64, c.rate, seed);
        Outcome o = Checked(
            c.mode, [&] { return manual ? ManualLife(model, frames, true) : RealTimeLife(model, frames); },
            [&] { standin::FailAllocationsAtRandom(c.rate, seed); }, what);
        for (const std::string& site : standin::AllocationSites()) sites.insert(site);
        char text[320];
        std::snprintf(text, sizeof text, "%s clock, %s: %" PRIu64 " of %" PRIu64 " allocations failed; %s",
                      manual ? "manual" : "real", what, standin::AllocationFailuresInjected(),
                      standin::AllocationsMade(), Summary(o).c_str());
        Report("allocation failure", text);
    }
    Report("allocation failure", std::to_string(sites.size()) + " sites reached");
}

INSTANTIATE_TEST_SUITE_P(Rates, RandomAllocationFailure,
                         ::testing::Values(RandomCase{0.01, standin::ClockMode::Manual},
                                           RandomCase{0.06, standin::ClockMode::Manual},
                                           RandomCase{0.01, standin::ClockMode::Real},
                                           RandomCase{0.06, standin::ClockMode::Real}),
                         [](const ::testing::TestParamInfo<RandomCase>& info) {
                             return std::string(info.param.mode == standin::ClockMode::Manual ? "Manual" : "Real") +
                                    (info.param.rate < 0.05 ? "OnePercent" : "SixPercent");
                         });

}  // namespace
}  // namespace reliability
