// Per-stage cost of the image pipeline at each format, beside the limits
// (memcpy of the bytes a stage touches) and, when OpenCV is present, a common
// library's Bayer demosaics on the same raw frame. Single-threaded.
//
// "cold" variants rotate through a set of frames larger than the last-level
// cache, as a camera's frames arrive; the others reuse one cached frame.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/controls/gain_gamma_tables.h"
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

#ifdef BAYERCAM_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Size {
    uint32_t w, h;
};
constexpr Size kFormats[] = {{1280, 1024}, {1024, 768}, {800, 600}, {640, 480}};

size_t LastLevelCacheBytes() {
    long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    long bytes = l3 > 0 ? l3 : (l2 > 0 ? l2 : 32L << 20);
    return static_cast<size_t>(bytes);
}

// Frames for one benchmark: a raw frame (kRawFrameBytes) and an RGB frame per
// slot; one slot when cached, enough slots to exceed the cache when cold.
struct Frames {
    std::vector<std::vector<uint8_t>> raw, rgb;
    size_t next = 0;
    Frames(Size s, bool cold) {
        size_t perSlot = kRawFrameBytes + 3ull * s.w * s.h;
        size_t slots = cold ? LastLevelCacheBytes() * 3 / 2 / perSlot + 2 : 1;
        std::mt19937 rng(7);
        std::vector<uint8_t> pattern(kRawFrameBytes);
        for (auto& b : pattern) b = static_cast<uint8_t>(rng());
        for (size_t i = 0; i < slots; ++i) {
            raw.push_back(pattern);
            rgb.emplace_back(3ull * s.w * s.h, 0);
        }
    }
    size_t Advance() {
        size_t i = next;
        next = (next + 1) % raw.size();
        return i;
    }
};

Size FormatOf(const benchmark::State& state) { return kFormats[state.range(0)]; }
bool ColdOf(const benchmark::State& state) { return state.range(1) != 0; }

void Label(benchmark::State& state, size_t bytesTouched) {
    Size s = FormatOf(state);
    state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h) + (ColdOf(state) ? " cold" : " cached"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesTouched));
}

template <typename Stage>
void RunRawStage(benchmark::State& state, Stage stage) {
    Size s = FormatOf(state);
    Frames frames(s, ColdOf(state));
    for (auto _ : state) {
        size_t i = frames.Advance();
        stage(s, frames.raw[i].data(), frames.rgb[i].data());
        benchmark::ClobberMemory();
    }
    Label(state, static_cast<size_t>(s.w) * s.h);
}

void Args(benchmark::internal::Benchmark* b) {
    for (int f = 0; f < 4; ++f)
        for (int cold = 0; cold < 2; ++cold) b->Args({f, cold});
    b->Unit(benchmark::kMillisecond);
}

// ------------------------------------------------------------ limits
void BM_MemcpyRaw(benchmark::State& state) {
    Size s = FormatOf(state);
    Frames frames(s, ColdOf(state));
    std::vector<uint8_t> out(kRawFrameBytes);
    for (auto _ : state) {
        size_t i = frames.Advance();
        std::memcpy(out.data(), frames.raw[i].data(), size_t(s.w) * s.h);
        benchmark::ClobberMemory();
    }
    Label(state, size_t(s.w) * s.h);
}
BENCHMARK(BM_MemcpyRaw)->Apply(Args);

void BM_MemcpyRgb(benchmark::State& state) {
    Size s = FormatOf(state);
    Frames frames(s, ColdOf(state));
    std::vector<uint8_t> src(3ull * s.w * s.h, 1);
    for (auto _ : state) {
        size_t i = frames.Advance();
        std::memcpy(frames.rgb[i].data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    Label(state, 3ull * s.w * s.h);
}
BENCHMARK(BM_MemcpyRgb)->Apply(Args);

// ------------------------------------------------------------ demosaics
void BM_DemosaicStandardWithRepair(benchmark::State& state) {
    RunRawStage(state, [](Size s, uint8_t* raw, uint8_t* rgb) {
        DemosaicStandardUpright(s.w, s.h, rgb, raw);
        RepairBorders(s.w, s.h, rgb, 1, 3);
    });
}
BENCHMARK(BM_DemosaicStandardWithRepair)->Apply(Args);

void BM_DemosaicStandardMirrored(benchmark::State& state) {
    RunRawStage(state, [](Size s, uint8_t* raw, uint8_t* rgb) { DemosaicStandardMirrored(s.w, s.h, rgb, raw); });
}
BENCHMARK(BM_DemosaicStandardMirrored)->Apply(Args);

void BM_DemosaicMonochrome(benchmark::State& state) {
    RunRawStage(state,
                [](Size s, uint8_t* raw, uint8_t* rgb) { SelectMonochromeDemosaic(1)(s.w, s.h, rgb, raw); });
}
BENCHMARK(BM_DemosaicMonochrome)->Apply(Args);

void BM_RefinedDemosaic(benchmark::State& state) {
    static std::vector<uint8_t> workspace(kRefinedWorkspaceBytes);
    RunRawStage(state, [](Size s, uint8_t* raw, uint8_t* rgb) { RefinedDemosaic(raw, rgb, s.w, s.h, workspace.data()); });
}
BENCHMARK(BM_RefinedDemosaic)->Apply(Args);

// ------------------------------------------------------------ raw stages
void BM_CorrectBadPixels10000(benchmark::State& state) {
    Size s = FormatOf(state);
    static std::vector<BadPixelEntry> list;
    list.clear();
    std::mt19937 rng(3);
    for (int i = 0; i < 10000; ++i)
        list.push_back({static_cast<uint16_t>(2 + rng() % (s.w - 4)), static_cast<uint16_t>(2 + rng() % (s.h - 4))});
    RunRawStage(state, [](Size s, uint8_t* raw, uint8_t*) {
        CorrectBadPixels(s.w, s.h, raw, list.data(), static_cast<uint32_t>(list.size()), 0, 0);
    });
}
BENCHMARK(BM_CorrectBadPixels10000)->Apply(Args);

void BM_ApplyGainMap(benchmark::State& state) {
    static std::vector<int16_t> gains(kGainMapEntries, 70);
    RunRawStage(state, [](Size s, uint8_t* raw, uint8_t*) { ApplyGainMap(s.w, s.h, raw, gains.data()); });
}
BENCHMARK(BM_ApplyGainMap)->Apply(Args);

void BM_ApplyChannelTables(benchmark::State& state) {
    static uint8_t r[256], g[256], b[256];
    BuildGainTable(r, 600);
    BuildGainTable(g, 500);
    BuildGainTable(b, 700);
    RunRawStage(state, [](Size s, uint8_t* raw, uint8_t*) { ApplyChannelTables(s.w, s.h, raw, r, g, b); });
}
BENCHMARK(BM_ApplyChannelTables)->Apply(Args);

void BM_ApplyToneTable(benchmark::State& state) {
    static uint8_t lut[256];
    for (int i = 0; i < 256; ++i) lut[i] = static_cast<uint8_t>(255 - i);
    RunRawStage(state, [](Size s, uint8_t* raw, uint8_t*) { ApplyToneTable(2.0, s.w, s.h, raw, lut); });
}
BENCHMARK(BM_ApplyToneTable)->Apply(Args);

template <uint32_t Type, uint8_t Contrast>
void BM_AdjustColorAndContrast(benchmark::State& state) {
    static std::vector<uint8_t> scratch(kRawFrameBytes);
    RunRawStage(state, [](Size s, uint8_t* raw, uint8_t*) {
        AdjustColorAndContrast(s.w, s.h, raw, scratch.data(), Contrast, Type);
    });
}
BENCHMARK(BM_AdjustColorAndContrast<0, 16>)->Apply(Args);
BENCHMARK(BM_AdjustColorAndContrast<0, 24>)->Apply(Args);
BENCHMARK(BM_AdjustColorAndContrast<1, 16>)->Apply(Args);
BENCHMARK(BM_AdjustColorAndContrast<2, 16>)->Apply(Args);

void BM_AutoExposureStep(benchmark::State& state) {
    RunRawStage(state, [](Size s, uint8_t* raw, uint8_t*) {
        uint32_t exposal = 100, running = 1;
        AutoExposureStep(s.w, s.h, raw, 2, &exposal, &running);
    });
}
BENCHMARK(BM_AutoExposureStep)->Apply(Args);

// ------------------------------------------------------------ RGB stages
void BM_ApplyShading(benchmark::State& state) {
    static std::vector<uint8_t> planes[3];
    for (auto& p : planes) p.assign(kRawFrameBytes, 3);
    static const uint8_t* tables[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
    RunRawStage(state, [](Size s, uint8_t*, uint8_t* rgb) { ApplyShading(rgb, s.w, s.h, tables); });
}
BENCHMARK(BM_ApplyShading)->Apply(Args);

void BM_DrawCrossLine(benchmark::State& state) {
    RunRawStage(state, [](Size s, uint8_t*, uint8_t* rgb) { DrawCrossLine(s.w, s.h, rgb, 100, 100, 1); });
}
BENCHMARK(BM_DrawCrossLine)->Apply(Args);

// ------------------------------------------------------------ peer
#ifdef BAYERCAM_HAVE_OPENCV
template <int Code>
void BM_OpenCvBayer(benchmark::State& state) {
    cv::setNumThreads(1);
    RunRawStage(state, [](Size s, uint8_t* raw, uint8_t* rgb) {
        cv::Mat in(int(s.h), int(s.w), CV_8UC1, raw);
        cv::Mat out(int(s.h), int(s.w), CV_8UC3, rgb);
        cv::cvtColor(in, out, Code);
    });
}
// Our RGGB (red at row 0, column 0) is the library's "BayerBG".
BENCHMARK(BM_OpenCvBayer<cv::COLOR_BayerBG2BGR>)->Name("BM_OpenCvBilinear")->Apply(Args);
BENCHMARK(BM_OpenCvBayer<cv::COLOR_BayerBG2BGR_EA>)->Name("BM_OpenCvEdgeAware")->Apply(Args);
BENCHMARK(BM_OpenCvBayer<cv::COLOR_BayerBG2BGR_VNG>)->Name("BM_OpenCvVng")->Apply(Args);
#endif

}  // namespace

BENCHMARK_MAIN();
