// Per-stage cost of the image pipeline at each format, cached and cold, each
// beside a memcpy that moves the same number of bytes (the stage's limit) and,
// for the demosaics, beside the peer library's bilinear demosaic of the same
// raw frame, both timed in the same iterations. Single-threaded.
//
// Names: stage/<Stage>/<W>x<H>/<cached|cold>, peer/<Peer>/..., limit/<Memcpy>/...
// Counters: touched_MB (bytes the stage reads plus writes), memcpy_ms and
// x_memcpy (a memcpy of touched / 2 bytes, which also reads and writes that
// many), PeerBilinear_ms and x_PeerBilinear.
//
// The in-place stages run on the same buffer iteration after iteration, so
// their input drifts (a contrast stretch saturates); their vector loops take
// the same time whatever the values. The frame is restored at the start of
// each benchmark, so every stage starts from the simulated camera's frame.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "driver/pipeline/gain_gamma_tables.h"
#include "driver/pipeline/bad_pixels.h"
#include "driver/pipeline/border_repair.h"
#include "driver/pipeline/color_tone.h"
#include "driver/pipeline/demosaic_monochrome.h"
#include "driver/pipeline/demosaic_standard.h"
#include "driver/pipeline/exposure.h"
#include "driver/pipeline/flat_field.h"
#include "driver/pipeline/frame_layout.h"
#include "driver/pipeline/overlays.h"
#include "driver/pipeline/refined_demosaic.h"
#include "driver/pipeline/shading.h"
#include "driver/pipeline/white_balance.h"

namespace {

using bench::Cache;
using bench::Format;
using bench::Region;

constexpr uint32_t kBadPixelEntries = 10000;
// An index into the table that FillGammaValues fills, not a gamma value itself.
constexpr uint32_t kGammaSetting = 24;  // 2.0
constexpr uint8_t kContrast = 24;
constexpr uint32_t kBorderMirrorWidth = 3;

// Everything the stages of one format work on, allocated once and touched
// before the first measurement.
struct Buffers {
    Format f;
    std::vector<uint8_t> raw;       // kRawFrameBytes: the frame the raw stages change in place
    std::vector<uint8_t> rgb;       // 3 W H: demosaic output, RGB stages in place
    std::vector<uint8_t> rgbChart;  // the chart frame demosaiced, to restore rgb
    // One 16-bit gain per pixel, so the part used by a format is twice as many bytes as its raw
    // frame.
    std::vector<int16_t> gains;     // kGainMapEntries
    std::vector<uint8_t> shading[3];
    std::vector<uint8_t> scratch;    // kRawFrameBytes
    std::vector<uint8_t> workspace;  // refined demosaic
    std::vector<BadPixelEntry> badPixels;
    std::vector<uint8_t> peerOut;
    uint8_t redLut[256], greenLut[256], blueLut[256], gammaLut[256];
    uint8_t balance[3][256];  // written by the white-balance measurement
    // Set by BuildGammaLut together with gammaLut. ApplyToneTable receives both, so they must come
    // from the same build.
    double gamma = 1.0;
    // Both pointer arrays refer to the same three shading buffers, once writable for
    // BuildShadingTables and once const for ApplyShading. Resizing a shading vector after
    // construction would leave them dangling.
    uint8_t* shadingTables[3];
    const uint8_t* shadingInputs[3];

    // The order matters: the raw chart is demosaiced into rgbChart and its borders repaired before
    // rgb is copied from it and the shading tables are built from it. The work is done here so
    // that no timed call pays for allocation or table building.
    explicit Buffers(Format format) : f(format)
    {
        const size_t n = f.Pixels();
        raw = bench::ChartFrame(f);
        rgbChart.assign(3 * n, 0);
        DemosaicStandardUpright(f.w, f.h, rgbChart.data(), raw.data());
        RepairBorders(f.w, f.h, rgbChart.data(), 1, kBorderMirrorWidth);
        rgb = rgbChart;
        // The map has a fixed size for every format, and it is filled whole before ComputeGainMap
        // is given the dimensions of this one.
        gains.assign(kGainMapEntries, 64);
        ComputeGainMap(f.w, f.h, bench::FlatFrame(f).data(), gains.data());
        for (int k = 0; k < 3; ++k) {
            shading[k].assign(kRawFrameBytes, 0);
            shadingTables[k] = shading[k].data();
            shadingInputs[k] = shading[k].data();
        }
        BuildShadingTables(rgbChart.data(), f.w, f.h, shadingTables);
        scratch.assign(kRawFrameBytes, 0);
        workspace.assign(kRefinedWorkspaceBytes, 0);
        // A fixed seed gives the same list in every run, so timings can be compared between runs.
        std::mt19937 rng(3);
        // Coordinates keep two pixels away from each edge: at a width of 640 the column is 2 + (0
        // to 635), so 2 to 637. The same position may be drawn twice, and the list is not sorted,
        // so accesses jump around the frame.
        for (uint32_t i = 0; i < kBadPixelEntries; ++i)
            badPixels.push_back(
                {static_cast<uint16_t>(2 + rng() % (f.w - 4)), static_cast<uint16_t>(2 + rng() % (f.h - 4))});
        peerOut.assign(3 * n, 0);
        BuildGainTable(redLut, 560);
        BuildGainTable(greenLut, 500);
        BuildGainTable(blueLut, 610);
        // The logarithm and gamma tables are needed only to build the lookup table, so they stay
        // local.
        double log10Table[256];
        double gammaValues[kGammaValueCount];
        FillLog10Table(log10Table);
        FillGammaValues(gammaValues);
        // The array has no initialiser, so entry 0 is given a defined value before the builder
        // gets the table.
        gammaLut[0] = 0;
        BuildGammaLut(gammaValues[kGammaSetting], log10Table, gammaLut, &gamma);
    }
    // Only the two frames are reset. Gains, lookup tables and the bad-pixel list keep the values
    // from construction, and scratch and workspace keep whatever the last stage left in them.
    void Restore()
    {
        raw = bench::ChartFrame(f);
        rgb = rgbChart;
    }
    size_t N() const { return f.Pixels(); }
    // Covers the pixels of this format, not the whole kRawFrameBytes buffer, so a small format
    // does not flush a tail that its stages do not count.
    Region Raw() const { return {raw.data(), N()}; }
    Region Rgb() const { return {rgb.data(), 3 * N()}; }
    Region Gains() const { return {gains.data(), 2 * N()}; }
    // Two rows of the buffer, 2,560 bytes at a width of 1280, are what the contrast stages flush.
    Region Scratch() const { return {scratch.data(), 2 * size_t(f.w)}; }
    Region Workspace() const { return {workspace.data(), workspace.size()}; }
    Region BadPixels() const { return {badPixels.data(), badPixels.size() * sizeof(BadPixelEntry)}; }
    Region Luts() const { return {redLut, sizeof redLut}; }
    Region PeerOut() const { return {peerOut.data(), peerOut.size()}; }
};

// Builds the buffers of a format on first use, before any timing, and keeps them until exit. The
// width alone is the key, so formats must differ in width, as the four in kFormats do. There is no
// lock because the benchmarks run in one thread.
Buffers& BuffersFor(Format f)
{
    static std::map<uint32_t, std::unique_ptr<Buffers>> all;
    std::unique_ptr<Buffers>& b = all[f.w];
    if (!b) b = std::make_unique<Buffers>(f);
    return *b;
}

// A stage described independently of the format: its functions receive the Buffers when the
// benchmark runs, so one case serves every size. The touched figure feeds the throughput and also
// sets the size of the memcpy companion, so an error there skews x_memcpy too.
struct StageCase {
    std::string name;
    // Bytes one call reads plus the bytes it writes (each buffer once).
    std::function<size_t(const Buffers&)> touched;
    std::function<void(Buffers&)> run;
    std::function<std::vector<Region>(const Buffers&)> regions;
    // Cases that leave this out of their initialiser get false.
    bool besidePeer = false;  // a demosaic: timed beside the peer's bilinear
};

std::vector<Region> RawRgb(const Buffers& b)
{
    return {b.Raw(), b.Rgb()};
}
std::vector<Region> RawOnly(const Buffers& b)
{
    return {b.Raw()};
}
std::vector<Region> RgbOnly(const Buffers& b)
{
    return {b.Rgb()};
}
// The RGB frame is 3N bytes and the three tables N each. Building the tables touches each buffer
// once, which makes 6N; applying them also writes the RGB frame back, which makes 9N.
std::vector<Region> RgbShading(const Buffers& b)
{
    return {b.Rgb(), {b.shading[0].data(), b.N()}, {b.shading[1].data(), b.N()}, {b.shading[2].data(), b.N()}};
}
// A demosaic reads N raw bytes and writes 3N of RGB. ApplyGainMap reaches the same total another
// way: N read, 2N of gains and N written back. At 640 x 480 that is 1,228,800 bytes, so the memcpy
// beside it moves 614,400.
size_t FourN(const Buffers& b)
{
    return 4 * b.N();
}
// The refined demosaic's rows cycle through its workspace besides.
size_t FourNAndWorkspace(const Buffers& b)
{
    return 4 * b.N() + kRefinedWorkspaceBytes;
}
// For stages that read the raw frame and write it back in place, N bytes each way.
size_t TwoN(const Buffers& b)
{
    return 2 * b.N();
}

// Wraps a routine with the common demosaic signature. The output pointer comes before the input,
// unlike RefinedDemosaic, which takes the raw frame first.
StageCase Demosaic(std::string name, DemosaicRoutine routine)
{
    return {std::move(name), FourN, [routine](Buffers& b) { routine(b.f.w, b.f.h, b.rgb.data(), b.raw.data()); },
            RawRgb, true};
}

std::vector<StageCase> StageCases()
{
    std::vector<StageCase> cases;
    // The same two steps that the constructor uses to make rgbChart. The repair works inside the
    // RGB frame, which is already counted, so the total stays at 4N.
    cases.push_back({"DemosaicStandardWithRepair", FourN,
                     [](Buffers& b) {
                         DemosaicStandardUpright(b.f.w, b.f.h, b.rgb.data(), b.raw.data());
                         RepairBorders(b.f.w, b.f.h, b.rgb.data(), 1, kBorderMirrorWidth);
                     },
                     RawRgb, true});
    cases.push_back(Demosaic("DemosaicStandardUpright", DemosaicStandardUpright));
    cases.push_back(Demosaic("DemosaicStandardMirrored", DemosaicStandardMirrored));
    cases.push_back(Demosaic("DemosaicStandardFlipped", DemosaicStandardFlipped));
    cases.push_back(Demosaic("DemosaicStandardMirroredFlipped", DemosaicStandardMirroredFlipped));
    cases.push_back(Demosaic("DemosaicMonochromeUpright", DemosaicMonochromeUpright));
    cases.push_back(Demosaic("DemosaicMonochromeMirrored", DemosaicMonochromeMirrored));
    cases.push_back(Demosaic("DemosaicMonochromeFlipped", DemosaicMonochromeFlipped));
    cases.push_back(Demosaic("DemosaicMonochromeMirroredFlipped", DemosaicMonochromeMirroredFlipped));
    cases.push_back({"RefinedDemosaic", FourNAndWorkspace,
                     [](Buffers& b) { RefinedDemosaic(b.raw.data(), b.rgb.data(), b.f.w, b.f.h, b.workspace.data()); },
                     [](const Buffers& b) {
                         return std::vector<Region>{b.Raw(), b.Rgb(), b.Workspace()};
                     },
                     true});
    // Four whole rows and four pixels at the ends of every row, each read and written.
    cases.push_back({"RepairBorders", [](const Buffers& b) { return size_t(24) * (b.f.w + b.f.h); },
                     [](Buffers& b) { RepairBorders(b.f.w, b.f.h, b.rgb.data(), 1, kBorderMirrorWidth); }, RgbOnly});
    // The list, four neighbours read and one sample written per entry.
    cases.push_back({"CorrectBadPixels10000",
                     [](const Buffers& b) { return b.badPixels.size() * (sizeof(BadPixelEntry) + 5); },
                     [](Buffers& b) {
                         CorrectBadPixels(b.f.w, b.f.h, b.raw.data(), b.badPixels.data(),
                                          static_cast<uint32_t>(b.badPixels.size()), 0, 0);
                     },
                     [](const Buffers& b) {
                         return std::vector<Region>{b.Raw(), b.BadPixels()};
                     }});
    cases.push_back({"ApplyGainMap", FourN,
                     [](Buffers& b) { ApplyGainMap(b.f.w, b.f.h, b.raw.data(), b.gains.data()); },
                     [](const Buffers& b) {
                         return std::vector<Region>{b.Raw(), b.Gains()};
                     }});
    cases.push_back(
        {"ApplyChannelTables", TwoN,
         [](Buffers& b) { ApplyChannelTables(b.f.w, b.f.h, b.raw.data(), b.redLut, b.greenLut, b.blueLut); }, RawOnly});
    // Passes the gamma value as well as the table built from it.
    cases.push_back({"ApplyToneTable", TwoN,
                     [](Buffers& b) { ApplyToneTable(b.gamma, b.f.w, b.f.h, b.raw.data(), b.gammaLut); }, RawOnly});
    cases.push_back({"ApplyContrast", TwoN,
                     [](Buffers& b) { ApplyContrast(b.f.w, b.f.h, b.raw.data(), b.scratch.data(), kContrast, false); },
                     [](const Buffers& b) {
                         return std::vector<Region>{b.Raw(), b.Scratch()};
                     }});
    // Differs from ApplyContrast only in the last argument, so the gap between the two timings is
    // the cost of the boost.
    cases.push_back({"ApplyContrastGreenBoost", TwoN,
                     [](Buffers& b) { ApplyContrast(b.f.w, b.f.h, b.raw.data(), b.scratch.data(), kContrast, true); },
                     [](const Buffers& b) {
                         return std::vector<Region>{b.Raw(), b.Scratch()};
                     }});
    cases.push_back({"BoostCells", TwoN, [](Buffers& b) { BoostCells(b.f.w, b.f.h, b.raw.data()); }, RawOnly});
    // Rewrites the tables that ApplyShading reads. The input is rgb, which Restore has made equal
    // to the rgbChart used at construction.
    cases.push_back({"BuildShadingTables", [](const Buffers& b) { return 6 * b.N(); },
                     [](Buffers& b) { BuildShadingTables(b.rgb.data(), b.f.w, b.f.h, b.shadingTables); }, RgbShading});
    cases.push_back({"ApplyShading", [](const Buffers& b) { return 9 * b.N(); },
                     [](Buffers& b) { ApplyShading(b.rgb.data(), b.f.w, b.f.h, b.shadingInputs); }, RgbShading});
    // Pixels painted: one or two columns and one or two rows.
    cases.push_back({"DrawCrossLine",
                     [](const Buffers& b) {
                         // At 1280 x 1024 both counts are 2, giving 3 x (2 x 1023 + 2 x 1278) =
                         // 13,806 bytes. At 1024 x 768 both are 1, because the comparisons are
                         // strict, giving 3 x (767 + 1022) = 5,367.
                         const size_t columns = b.f.w > 1024 ? 2 : 1, rows = b.f.h > 800 ? 2 : 1;
                         return 3 * (columns * (b.f.h - 1) + rows * (b.f.w - 2));
                     },
                     [](Buffers& b) { DrawCrossLine(b.f.w, b.f.h, b.rgb.data(), 0, 0, 1); }, RgbOnly});
    // The figure is 9,600 bytes at every format, so this stage's memcpy is a small one of 4,800.
    cases.push_back({"DrawWhiteBalanceMarker", [](const Buffers&) { return size_t(2 * 40 * 40 * 3); },
                     [](Buffers& b) { DrawWhiteBalanceMarker(b.f.w, b.f.h, b.rgb.data()); }, RgbOnly});
    // The central 640 x 480 window is read.
    cases.push_back({"AutoExposureStep",
                     [](const Buffers& b) { return b.f.w > 640 && b.f.h > 480 ? size_t(640 * 480) : b.N(); },
                     [](Buffers& b) {
                         // Fresh locals on each call give every iteration the same starting
                         // exposure; carried over, the result of one step would become the input
                         // of the next.
                         uint32_t exposal = 100, running = 1;
                         AutoExposureStep(b.f.w, b.f.h, b.raw.data(), 2, &exposal, &running);
                         benchmark::DoNotOptimize(exposal);
                     },
                     RawOnly});
    // The results go to balance, not to the lookup tables that ApplyChannelTables uses, so this
    // stage does not change the input of that one. Only the frame read is counted.
    cases.push_back(
        {"ComputeWhiteBalance", [](const Buffers& b) { return b.N(); },
         [](Buffers& b) { ComputeWhiteBalance(b.f.w, b.f.h, b.raw.data(), b.balance[0], b.balance[1], b.balance[2]); },
         RawOnly});
    return cases;
}

// Produces names such as stage/ApplyShading/640x480/cold, which a benchmark filter on the command
// line can match by part.
std::string NameOf(const std::string& group, const std::string& name, Format f, Cache c)
{
    return group + "/" + name + "/" + f.Name() + "/" + bench::CacheName(c);
}

// Manual time is required because MeasureLoop reports through SetIterationTime; otherwise flushes
// and companions would count as the subject's time. Cached runs leave the iteration count to the
// library.
benchmark::internal::Benchmark* Configure(benchmark::internal::Benchmark* b, Cache c)
{
    b->UseManualTime()->Unit(benchmark::kMillisecond);
    if (c == Cache::Cold) b->Iterations(bench::kColdIterations);
    return b;
}

// The library may call this several times while it looks for an iteration count, and each call
// restores the frames first, so drift from an earlier call does not carry over.
void RunStage(benchmark::State& state, const StageCase& stage, Format f, Cache cache)
{
    Buffers& b = BuffersFor(f);
    b.Restore();
    const size_t touched = stage.touched(b);
    // Half of the touched bytes, since a copy both reads and writes its size. The lower bound of 1
    // keeps the copy from being empty.
    std::vector<bench::Companion> companions{bench::MemcpyCompanion(std::max<size_t>(touched / 2, 1))};
#ifdef BAYERCAM_HAVE_OPENCV
    if (stage.besidePeer) {
        bench::Companion peer;
        peer.name = bench::PeerName(bench::Peer::Bilinear);
        peer.run = [&b] { bench::PeerDemosaic(bench::Peer::Bilinear, b.f, b.raw.data(), b.peerOut.data()); };
        // The peer reads the same raw frame as the stage but writes to its own output, so it does
        // not overwrite the stage's rgb.
        peer.touches = {b.Raw(), b.PeerOut()};
        companions.push_back(std::move(peer));
    }
#endif
    // The regions are computed once, before the loop. Stages get plain pointers and change
    // contents only, so the addresses hold for all iterations.
    bench::MeasureLoop(
        state, cache, stage.regions(b), [&] { stage.run(b); }, companions);
    state.counters["touched_MB"] = double(touched) / 1e6;
    // The rate is based on the manual time, so it covers the subject alone. The factors are
    // widened to 64 bits before they are multiplied.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(touched));
}

void RunMemcpy(benchmark::State& state, Cache cache, size_t bytes)
{
    std::vector<uint8_t> from(bytes, 0x5A), to(bytes, 0);
    // MeasureLoop takes its companions by non-const reference, so an empty list still needs a
    // named variable.
    std::vector<bench::Companion> none;
    bench::MeasureLoop(
        state, cache, {{from.data(), bytes}, {to.data(), bytes}}, [&] { std::memcpy(to.data(), from.data(), bytes); },
        none);
    state.counters["touched_MB"] = 2.0 * double(bytes) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * bytes));
}

#ifdef BAYERCAM_HAVE_OPENCV
void RunPeer(benchmark::State& state, bench::Peer peer, Format f, Cache cache)
{
    Buffers& b = BuffersFor(f);
    b.Restore();
    // The peer reads N and writes 3N, the same 4N as our demosaics, so its memcpy also moves 2N
    // and the ratios are comparable.
    std::vector<bench::Companion> companions{bench::MemcpyCompanion(2 * b.N())};
    bench::MeasureLoop(
        state, cache, {b.Raw(), b.PeerOut()}, [&] { bench::PeerDemosaic(peer, f, b.raw.data(), b.peerOut.data()); },
        companions);
    state.counters["touched_MB"] = 4.0 * double(b.N()) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(4 * b.N()));
}
#endif

void RegisterAll()
{
    // Static because the registered closures hold references to these cases and run after this
    // function has returned. The format, cache state and peer are loop variables, so they are
    // captured by value.
    static const std::vector<StageCase> stages = StageCases();
    for (Format f : bench::kFormats) {
        for (Cache c : bench::kCaches) {
            Configure(benchmark::RegisterBenchmark(NameOf("limit", "MemcpyRaw", f, c).c_str(),
                                                   [f, c](benchmark::State& s) { RunMemcpy(s, c, f.Pixels()); }),
                      c);
            Configure(benchmark::RegisterBenchmark(NameOf("limit", "MemcpyRgb", f, c).c_str(),
                                                   [f, c](benchmark::State& s) { RunMemcpy(s, c, 3 * f.Pixels()); }),
                      c);
            for (const StageCase& stage : stages) {
                Configure(
                    benchmark::RegisterBenchmark(NameOf("stage", stage.name, f, c).c_str(),
                                                 [&stage, f, c](benchmark::State& s) { RunStage(s, stage, f, c); }),
                    c);
            }
#ifdef BAYERCAM_HAVE_OPENCV
            for (bench::Peer p : bench::kPeers) {
                Configure(benchmark::RegisterBenchmark(NameOf("peer", bench::PeerName(p), f, c).c_str(),
                                                       [p, f, c](benchmark::State& s) { RunPeer(s, p, f, c); }),
                          c);
            }
#endif
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Registration builds no buffers, so a filtered run prepares only the formats it measures. It
    // must come first, as RunRegistered runs what is registered by then.
    RegisterAll();
    return bench::RunRegistered(argc, argv);
}
