// Pieces shared by the benchmark programs: the four formats, realistic raw
// frames from the simulated camera, the cache states a measurement starts
// from, manual timing with companion measurements taken in the same
// iterations (so a ratio compares two things measured side by side), and the
// peer library's demosaics.
//
// Every measurement is single-threaded: the stage (or the work item) runs in
// the benchmark's own thread, and the peer is limited to one thread.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Format {
    uint32_t w, h;
    size_t Pixels() const { return size_t(w) * h; }
    std::string Name() const { return std::to_string(w) + "x" + std::to_string(h); }
};
inline constexpr Format kFormats[] = {{1280, 1024}, {1024, 768}, {800, 600}, {640, 480}};

// Cached: the buffers are where the previous iteration left them (for a
// frame of 1280 x 1024 that is the last-level cache: the RGB frame alone is
// larger than L2). Cold: before each timed call every buffer it reads or
// writes is flushed from all cache levels, so it starts from memory, as a
// frame does that other work has evicted since its last use.
enum class Cache { Cached, Cold };
inline constexpr Cache kCaches[] = {Cache::Cached, Cache::Cold};
inline const char* CacheName(Cache c)
{
    return c == Cache::Cold ? "cold" : "cached";
}

// A cold measurement pays for its flushes outside the timed region; a fixed
// count keeps the short stages from running for minutes.
inline constexpr int kColdIterations = 60;

struct Region {
    const void* data;
    size_t bytes;
};
// Writes back and invalidates every cache line of the regions, then fences.
void Evict(const std::vector<Region>& regions);

template <typename F>
double Seconds(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Something timed in the same iterations as a benchmark's own subject, right
// after it and from the same cache state. Reported as "<name>_ms" (mean per
// iteration) and "x_<name>" (subject time / companion time, summed over the
// iterations of the repetition).
struct Companion {
    std::string name;
    std::function<void()> run;
    std::vector<Region> touches;  // flushed before it runs, when cold
    double seconds = 0;
};

// The benchmark loop of a subject under manual timing: flush (when cold),
// time the subject, then each companion. `touches` are the subject's buffers.
void MeasureLoop(benchmark::State& state, Cache cache, const std::vector<Region>& touches,
                 const std::function<void()>& subject, std::vector<Companion>& companions);

// A memcpy of `bytes` between two buffers of its own: the limit a stage that
// reads and writes 2 x bytes is compared with.
Companion MemcpyCompanion(size_t bytes);

// A raw frame of the simulated camera (its test chart at the default exposure,
// with vignetting, colour cast, noise and stuck pixels) in a buffer of
// kRawFrameBytes whose bytes after the frame are zero.
const std::vector<uint8_t>& ChartFrame(Format f);
// A frame of an evenly lit scene, for a realistic flat-field gain map.
const std::vector<uint8_t>& FlatFrame(Format f);

// Runs the registered benchmarks as the command line asks (1 on an argument
// it does not know), with the machine and build in the JSON context.
int RunRegistered(int argc, char** argv);

#ifdef BAYERCAM_HAVE_OPENCV
// The peer's demosaics; our RGGB (red at row 0, column 0) is its "BG" pattern.
enum class Peer { Bilinear, EdgeAware, Vng };
inline constexpr Peer kPeers[] = {Peer::Bilinear, Peer::EdgeAware, Peer::Vng};
const char* PeerName(Peer p);
// raw: W x H bytes; bgr: 3 x W x H bytes. Single-threaded.
void PeerDemosaic(Peer p, Format f, const uint8_t* raw, uint8_t* bgr);
#endif

}  // namespace bench
