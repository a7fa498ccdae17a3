// The frame work item through the real driver, per settings preset, at each
// format, cached and cold, beside the peer's bilinear demosaic of the same raw
// frame timed in the same iterations.
//
// The driver is brought up as raw playback does it (manual clock, bus
// completion inline): each iteration queues a capture request, feeds one raw
// frame on the frame endpoint (ReadComplete assembles it and queues the work
// item), waits until the reader thread has its reads in flight again, then
// times the standin::RunWorkItems call that runs ProcessFrame for that frame,
// and lets the delivery timer complete the request. Only RunWorkItems is
// timed: the figure is the work item's cost per frame, its bookkeeping and
// the stand-in's pool checks included.
//
// When the build loads a Windows binary (BAYERCAM_SYS, the x64 bayercam.sys
// in the 64-bit build), the same work item of that image runs too, through
// the same rig and settings: binary/<Preset>/<W>x<H>/cached, the cost of
// MinGW's code beside GCC's for Linux. Cached only: the cold runs flush the
// driver's own tables, which are the Linux build's globals here.
//
// Names: pipeline/<Preset>/<W>x<H>/<cached|cold>. Counters: PeerBilinear_ms,
// x_PeerBilinear, pool_allocations_per_frame (pool allocations made per frame
// on the whole frame path: expected 2, the FrameJob and its work item) and
// pool_blocks_gained (live pool blocks after the run minus before: expected 0).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#ifdef BAYERCAM_SYS
#include "loader/binary_driver.h"
#endif
#include "driver/adapter/camera_state.h"
#include "driver/pipeline/flat_field.h"
#include "driver/pipeline/refined_demosaic.h"
#include "host/capture_graph.h"
#include "host/settings_table.h"
#include "platform/standin.h"
#include "platform/stream_class_host.h"
#include "platform/usb_bus.h"
#include "sim/camera_model.h"
#include "tests/support/raw_frames.h"
#include "tests/support/temporary_folder.h"

namespace {

using bench::Cache;
using bench::Format;
using bench::Region;

constexpr uint8_t kFrameEndpoint = 0x82;
constexpr uint32_t kBadPixelEntries = 10000;
constexpr int kWarmUpFrames = 3;  // shading tables, the pending command block

struct Preset {
    const char* name;
    std::vector<std::pair<const char*, uint32_t>> settings;
    bool calibrations;  // a bad-pixel list of 10,000 entries and a gain map on file
};

const std::vector<Preset>& Presets()
{
    static const std::vector<Preset> presets = {
        {"Default", {}, false},
        {"AllStagesBoost1",
         {{"LightAVG", 1},
          {"Gamma", 24},
          {"Contrast", 24},
          {"ColorAdjustType", 1},
          {"ShadingCorrection", 1},
          {"CrossLine", 1},
          {"CrossMid", 1}},
         true},
        {"AllStagesBoost2",
         {{"LightAVG", 1},
          {"Gamma", 24},
          {"Contrast", 24},
          {"ColorAdjustType", 2},
          {"ShadingCorrection", 1},
          {"CrossLine", 1},
          {"CrossMid", 1}},
         true},
        {"BWPreview", {{"BWPreview", 1}}, false},
        {"Refined", {{"ClearView", 1}}, false},
    };
    return presets;
}

void WriteFile(const std::string& path, const void* data, size_t bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(bytes));
}

// The calibrations the format application loads for this width: 10,000
// bad pixels spread over the frame and the gain map of an evenly lit frame.
void WriteCalibrations(const host::StateFolder& state, Format f)
{
    std::filesystem::create_directories(state.SystemRoot());
    const std::string stem = state.SystemRoot() + "/KSTX_" + std::to_string(f.w);
    std::vector<BadPixelEntry> list;
    std::mt19937 rng(5);
    for (uint32_t i = 0; i < kBadPixelEntries; ++i)
        list.push_back({static_cast<uint16_t>(2 + rng() % (f.w - 4)), static_cast<uint16_t>(2 + rng() % (f.h - 4))});
    WriteFile(stem + ".bpt", list.data(), list.size() * sizeof(BadPixelEntry));
    std::vector<int16_t> gains(f.Pixels());
    ComputeGainMap(f.w, f.h, bench::FlatFrame(f).data(), gains.data());
    WriteFile(stem + ".dat", gains.data(), gains.size() * sizeof(int16_t));
}

// One camera with its pin running at the format, fed by hand.
class DriverRig {
public:
    DriverRig(Format f, const Preset& preset) : format_(f)
    {
        if (preset.calibrations) WriteCalibrations(state_, f);
        host::StartPlatform(state_, standin::ClockMode::Manual);
        standin::UsbBusOptions busOptions;
        busOptions.inlineCompletion = true;
        camera_ = host::Camera::Open(model_, busOptions, &error_);
        if (!camera_) return;
        std::vector<uint8_t> format = host::IntersectFormat(*camera_, f.w, f.h, &error_);
        if (format.empty()) return;
        const auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
        imageBytes_ = video->VideoInfoHeader.bmiHeader.biSizeImage;
        period_ = video->VideoInfoHeader.AvgTimePerFrame;
        NTSTATUS status = STATUS_SUCCESS;
        stream_ = camera_->Device().OpenStream(0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &status);
        if (!stream_) {
            error_ = "the pin refused the format";
            return;
        }
        for (auto [name, value] : preset.settings) {
            std::optional<host::SettingInfo> setting = host::FindSetting(name);
            if (!setting || !NT_SUCCESS(camera_->SetSetting(setting->id, value))) {
                error_ = std::string("setting ") + name + " failed";
                return;
            }
        }
        stream_->IndicateMasterClock(&clock_);
        stream_->SetState(KSSTATE_ACQUIRE);
        stream_->SetState(KSSTATE_PAUSE);
        stream_->SetState(KSSTATE_RUN);
        if (!camera_->StandInBus().WaitForPendingIn(kFrameEndpoint, kReadSlotCount))
            error_ = "the reader did not start";
    }

    ~DriverRig()
    {
        if (stream_) {
            stream_->SetState(KSSTATE_PAUSE);
            stream_->SetState(KSSTATE_STOP);
            standin::AdvanceClock(period_);
            stream_->Close();
            stream_.reset();
        }
        camera_.reset();
    }

    const std::string& Error() const { return error_; }
    CameraExtension* Ext() { return static_cast<CameraExtension*>(camera_->Device().Extension()); }

    // Queues a capture request and feeds one raw frame; on return the work
    // item is queued and the reader is idle again.
    bool Feed(const uint8_t* raw)
    {
        request_ = stream_->SubmitRead(imageBytes_, 0);
        standin::UsbBus& bus = camera_->StandInBus();
        const bool fed = support::FeedFrame({raw, format_.Pixels()}, [&bus](const uint8_t* data, uint32_t length) {
            return bus.WaitForPendingIn(kFrameEndpoint, 1) && bus.CompleteIn(kFrameEndpoint, data, length);
        });
        if (!fed) return Fail("the driver stopped reading the frame pipe");
        if (!bus.WaitForPendingIn(kFrameEndpoint, kReadSlotCount)) return Fail("the reader did not refill its reads");
        if (standin::PendingWorkItems() != 1) return Fail("the frame was not handed to the work item");
        return true;
    }
    // Runs the queued work item: ProcessFrame for the fed frame.
    bool Process() { return standin::RunWorkItems() == 1 || Fail("no work item ran"); }
    // Lets the delivery timer complete the request.
    bool Deliver()
    {
        for (int step = 0; step < 8 && !request_->completed; ++step) standin::AdvanceClock(period_ / 2);
        if (!request_->completed || request_->status != STATUS_SUCCESS) return Fail("the frame was not delivered");
        request_.reset();
        return true;
    }
    bool Frame(const uint8_t* raw) { return Feed(raw) && Process() && Deliver(); }

    // What the work item reads or writes for one frame: the raw frames, the
    // shared pipeline buffers and tables, the bad-pixel list and the capture buffer.
    std::vector<Region> Touches()
    {
        CameraExtension* ext = Ext();
        std::vector<Region> regions;
        for (PUCHAR frame : ext->RawFrames) regions.push_back({frame, kRawFrameBytes});
        regions.push_back({Pipeline.GainMap, kGainMapEntries * sizeof(int16_t)});
        for (uint8_t* table : Pipeline.ShadingTable) regions.push_back({table, kRawFrameBytes});
        regions.push_back({Pipeline.ContrastScratch, kRawFrameBytes});
        if (Pipeline.RefinedWorkspace) regions.push_back({Pipeline.RefinedWorkspace, kRefinedWorkspaceBytes});
        for (uint8_t* lut : {Pipeline.RedLut, Pipeline.GreenLut, Pipeline.BlueLut, Pipeline.GammaLut})
            regions.push_back({lut, 256});
        regions.push_back({ext->BadPixelList, size_t(ULONG(ext->BadPixelCount)) * sizeof(BadPixelEntry)});
        if (request_) regions.push_back({request_->buffer.data(), request_->buffer.size()});
        return regions;
    }

private:
    bool Fail(const char* what)
    {
        if (error_.empty()) error_ = what;
        return false;
    }

    Format format_;
    support::TemporaryFolder scratch_{"bayercam-bench"};  // the registry store and system root
    host::StateFolder state_{scratch_.Path()};
    sim::CameraModel model_;  // answers the command pipe; frames come from Feed
    std::unique_ptr<host::Camera> camera_;
    std::unique_ptr<standin::Stream> stream_;
    standin::MasterClock clock_;
    std::shared_ptr<standin::ReadRequest> request_;
    uint32_t imageBytes_ = 0;
    int64_t period_ = 0;
    std::string error_;
};

// The driver under the benchmark: the Linux build linked in, or the loaded
// Windows binary (its globals are its own, not this program's).
enum class Driver { Linked, Binary };
#ifdef BAYERCAM_SYS
std::unique_ptr<loader::BinaryDriver> g_binary;
#endif

void UseDriverInHost(Driver driver)
{
#ifdef BAYERCAM_SYS
    if (driver == Driver::Binary) {
        host::UseDriver(g_binary->Entry(),
                        reinterpret_cast<PIO_WORKITEM_ROUTINE>(g_binary->Image().FunctionNamed("ProcessFrame")));
        return;
    }
#endif
    (void)driver;
    host::UseDriver(nullptr, nullptr);
}

// The switches the preset should have turned on, as the work item reads them
// (the tone table's only in the linked build: it lives in the driver's globals).
std::string CheckPreset(CameraExtension* ext, const Preset& preset, Driver driver)
{
    if (preset.calibrations && ext->BadPixelCount != kBadPixelEntries) return "the bad-pixel list was not loaded";
    for (auto [name, value] : preset.settings) {
        const std::string n = name;
        const bool on = n == "LightAVG"            ? ext->LightAVG == value
                        : n == "ColorAdjustType"   ? ext->ColorAdjustType == value
                        : n == "ShadingCorrection" ? ext->ShadingCorrection == value
                        : n == "CrossLine"         ? ext->CrossLine == value
                        : n == "BWPreview"         ? ext->BWPreview == value
                        : n == "ClearView"         ? ext->ClearView == value
                        : n == "Contrast"          ? ext->Contrast == value
                        : n == "Gamma"             ? driver == Driver::Binary || Pipeline.CurrentGamma != 1.0
                                                   : true;
        if (!on) return "setting " + n + " is not in effect";
    }
    return {};
}

void RunPipeline(benchmark::State& state, const Preset& preset, Format f, Cache cache, Driver driver)
{
    const std::vector<uint8_t>& chart = bench::ChartFrame(f);
    std::string error;
    UseDriverInHost(driver);
    {
        DriverRig rig(f, preset);
        for (int i = 0; i < kWarmUpFrames && rig.Error().empty(); ++i) rig.Frame(chart.data());
        if (rig.Error().empty()) error = CheckPreset(rig.Ext(), preset, driver);
        if (!rig.Error().empty() || !error.empty()) {
            state.SkipWithError((rig.Error().empty() ? error : rig.Error()).c_str());
            return;
        }

        std::vector<uint8_t> peerRaw(chart.begin(), chart.end()), peerOut(3 * f.Pixels());
        std::vector<bench::Companion> companions;
#ifdef BAYERCAM_HAVE_OPENCV
        bench::Companion peer;
        peer.name = bench::PeerName(bench::Peer::Bilinear);
        peer.run = [&] { bench::PeerDemosaic(bench::Peer::Bilinear, f, peerRaw.data(), peerOut.data()); };
        peer.touches = {{peerRaw.data(), f.Pixels()}, {peerOut.data(), peerOut.size()}};
        companions.push_back(std::move(peer));
#endif
        const uint64_t allocationsBefore = standin::AllocationsMade();
        const size_t liveBefore = standin::LiveAllocations().size();
        double total = 0;
        for (auto _ : state) {
            if (!rig.Feed(chart.data())) break;
            if (cache == Cache::Cold) bench::Evict(rig.Touches());
            bool ran = false;
            const double seconds = bench::Seconds([&] { ran = rig.Process(); });
            state.SetIterationTime(seconds);
            total += seconds;
            if (!ran || !rig.Deliver()) break;
            for (bench::Companion& c : companions) {
                if (cache == Cache::Cold) bench::Evict(c.touches);
                c.seconds += bench::Seconds(c.run);
            }
        }
        if (!rig.Error().empty()) {
            state.SkipWithError(rig.Error().c_str());
            return;
        }
        const double frames = double(state.iterations());
        state.counters["pool_allocations_per_frame"] = double(standin::AllocationsMade() - allocationsBefore) / frames;
        state.counters["pool_blocks_gained"] = double(int64_t(standin::LiveAllocations().size()) - int64_t(liveBefore));
        for (const bench::Companion& c : companions) {
            state.counters[c.name + "_ms"] = c.seconds * 1e3 / frames;
            state.counters["x_" + c.name] = c.seconds > 0 ? total / c.seconds : 0;
        }
    }
    if (!standin::Violations().empty()) state.SkipWithError(("driver check: " + standin::Violations().front()).c_str());
}

void Register(const char* group, const Preset& preset, Format f, Cache c, Driver driver)
{
    const std::string name = std::string(group) + "/" + preset.name + "/" + f.Name() + "/" + bench::CacheName(c);
    auto* b = benchmark::RegisterBenchmark(
        name.c_str(), [&preset, f, c, driver](benchmark::State& s) { RunPipeline(s, preset, f, c, driver); });
    b->UseManualTime()->Unit(benchmark::kMillisecond);
    if (c == Cache::Cold) b->Iterations(bench::kColdIterations);
}

void RegisterAll(bool binary)
{
    for (const Preset& preset : Presets()) {
        for (Format f : bench::kFormats) {
            for (Cache c : bench::kCaches) Register("pipeline", preset, f, c, Driver::Linked);
            if (binary) Register("binary", preset, f, Cache::Cached, Driver::Binary);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bool binary = false;
#ifdef BAYERCAM_SYS
    std::string error;
    g_binary = loader::BinaryDriver::Load(BAYERCAM_SYS, &error);
    if (!g_binary) {
        std::fprintf(stderr, "frame_pipeline_bench: cannot load %s: %s\n", BAYERCAM_SYS, error.c_str());
        return 1;
    }
    binary = true;
#endif
    RegisterAll(binary);
    return bench::RunRegistered(argc, argv);
}
