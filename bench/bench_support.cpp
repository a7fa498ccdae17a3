/*
 * Renders raw frames once and keeps them, sets the state of the CPU cache before a timed call, and
 * turns the timings into counters. MeasureLoop flushes buffers when cold, times the subject and
 * then each companion, and reports from sums over all iterations. The frame caches are
 * function-local statics, so returned references stay valid for the whole run. Benchmarks must be
 * registered before RunRegistered is called.
 */
#include "bench/bench_support.h"

#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "driver/pipeline/frame_layout.h"
#include "sim/raw_renderer.h"
#include "sim/scene.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifdef BAYERCAM_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace bench {

void Evict(const std::vector<Region>& regions)
{
#if defined(__SSE2__)
    // 64 bytes is the smallest line of any x86 cache; a larger line is
    // flushed more than once, which is harmless.
    constexpr size_t kLine = 64;
    for (const Region& r : regions) {
        const auto* p = static_cast<const char*>(r.data);
        for (size_t offset = 0; offset < r.bytes; offset += kLine) _mm_clflush(p + offset);
        // Steps of 64 from an unaligned start can miss the last line. A 100-byte region that
        // begins 60 bytes into a line spans three: offsets 0 and 64 reach the first two, byte 99
        // the third.
        if (r.bytes > 0) _mm_clflush(p + r.bytes - 1);
    }
    // Orders the flushes before later loads and stores, so they do not spill into the timed call.
    _mm_mfence();
#else
    (void)regions;
#endif
}

void MeasureLoop(benchmark::State& state, Cache cache, const std::vector<Region>& touches,
                 const std::function<void()>& subject, std::vector<Companion>& companions)
{
    double total = 0;
    for (Companion& c : companions) c.seconds = 0;
    for (auto _ : state) {
        if (cache == Cache::Cold) Evict(touches);
        const double seconds = Seconds(subject);
        state.SetIterationTime(seconds);
        total += seconds;
        for (Companion& c : companions) {
            // The subject has just run and may have loaded buffers this companion shares, so they
            // are flushed again.
            if (cache == Cache::Cold) Evict(c.touches);
            c.seconds += Seconds(c.run);
        }
    }
    const double iterations = double(state.iterations());
    for (const Companion& c : companions) {
        // Sums of 6 ms for the subject and 3 ms for the companion over 3 iterations give 1 ms and
        // a ratio of 2.
        state.counters[c.name + "_ms"] = c.seconds * 1e3 / iterations;
        state.counters["x_" + c.name] = c.seconds > 0 ? total / c.seconds : 0;
    }
}

Companion MemcpyCompanion(size_t bytes)
{
    // The closure shares ownership of both buffers, so copies of the Companion stay runnable and
    // the pointers in touches stay valid.
    auto from = std::make_shared<std::vector<uint8_t>>(bytes, 0x5A);
    auto to = std::make_shared<std::vector<uint8_t>>(bytes, 0);
    Companion c;
    c.name = "memcpy";
    c.run = [from, to] { std::memcpy(to->data(), from->data(), from->size()); };
    c.touches = {{from->data(), bytes}, {to->data(), bytes}};
    return c;
}

namespace {

const std::vector<uint8_t>& RenderedFrame(const sim::Scene& scene, Format f, uint64_t seed,
                                          std::map<size_t, std::vector<uint8_t>>& cache)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // The key is the pixel count alone, so each scene needs its own map and formats must differ in
    // pixel count. Map entries do not move, which lets callers keep the reference after the lock
    // is released.
    std::vector<uint8_t>& frame = cache[f.Pixels()];
    if (frame.empty()) {
        const sim::RawRenderer renderer(scene, sim::SensorOptions{}, seed);
        sim::FrameSettings settings;
        settings.width = f.w;
        settings.height = f.h;
        frame.assign(kRawFrameBytes, 0);
        renderer.Render(settings, 0, frame.data());
    }
    return frame;
}

std::string FirstCpuModel()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown";
}

}  // namespace

const std::vector<uint8_t>& ChartFrame(Format f)
{
    static std::map<size_t, std::vector<uint8_t>> frames;
    static const sim::Scene scene = sim::ChartScene();
    return RenderedFrame(scene, f, 1, frames);
}

const std::vector<uint8_t>& FlatFrame(Format f)
{
    static std::map<size_t, std::vector<uint8_t>> frames;
    static const sim::Scene scene = sim::FlatScene(0.5f);
    return RenderedFrame(scene, f, 2, frames);
}

// The machine and build, in the JSON context.
static void AddMachineContext()
{
    benchmark::AddCustomContext("cpu_model", FirstCpuModel());
    utsname u{};
    if (uname(&u) == 0) benchmark::AddCustomContext("kernel", std::string(u.sysname) + " " + u.release);
#if defined(__VERSION__)
    benchmark::AddCustomContext("compiler", __VERSION__);
#endif
#if defined(BAYERCAM_BUILD_TYPE)
    benchmark::AddCustomContext("build_type", BAYERCAM_BUILD_TYPE);
#endif
#if defined(NDEBUG)
    benchmark::AddCustomContext("assertions", "off");
#else
    benchmark::AddCustomContext("assertions", "on");
#endif
#ifdef BAYERCAM_HAVE_OPENCV
    benchmark::AddCustomContext("peer", std::string("OpenCV ") + CV_VERSION + ", 1 thread");
#endif
}

int RunRegistered(int argc, char** argv)
{
    // Initialize removes the flags it knows from argv, so whatever is left is an error. The
    // context is added before the run because the report prints it first.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    AddMachineContext();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#ifdef BAYERCAM_HAVE_OPENCV
const char* PeerName(Peer p)
{
    switch (p) {
    case Peer::Bilinear:
        return "PeerBilinear";
    case Peer::EdgeAware:
        return "PeerEdgeAware";
    case Peer::Vng:
        return "PeerVng";
    }
    return "?";
}

void PeerDemosaic(Peer p, Format f, const uint8_t* raw, uint8_t* bgr)
{
    static std::once_flag single;
    std::call_once(single, [] { cv::setNumThreads(1); });
    const int code = p == Peer::Bilinear    ? cv::COLOR_BayerBG2BGR
                     : p == Peer::EdgeAware ? cv::COLOR_BayerBG2BGR_EA
                                            : cv::COLOR_BayerBG2BGR_VNG;
    // Both Mats are headers over the caller's memory. As out already has the size and type that
    // cvtColor produces, it is not reallocated and the result lands in bgr.
    const cv::Mat in(int(f.h), int(f.w), CV_8UC1, const_cast<uint8_t*>(raw));
    cv::Mat out(int(f.h), int(f.w), CV_8UC3, bgr);
    cv::cvtColor(in, out, code);
}
#endif

}  // namespace bench
