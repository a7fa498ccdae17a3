/*
 * Checks the two halves of the flat-field stage: ComputeGainMap, which measures a raw frame and
 * writes one gain per pixel, and ApplyGainMap, which multiplies a raw frame by such a map in
 * place, 64 standing for a factor of one. The measuring tests use frames whose gains can be worked
 * out by hand, and the applying tests feed gains straight in. Both halves are compared with the
 * plain loops of raw_reference, and the last test runs one after the other on the same frame.
 * Buffers keep the fixed sizes kRawFrameBytes and kGainMapEntries whatever the frame, so several
 * tests also watch the entries past W x H.
 */
#include "driver/pipeline/flat_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "driver/pipeline/frame_layout.h"
#include "tests/pipeline/reference_raw_stages.h"

namespace {

using raw_reference::kFormats;
using raw_reference::RandomRawFrame;

// Level 2 measures 1, so its gain is 64 x 1 / 2 = 32; level 100 measures 99, and 6336 / 100 is cut
// to 63.
struct UniformCase {
    int level;
    int16_t gain;
};

class FlatFieldUniformFrame : public testing::TestWithParam<UniformCase> {};

// The cell count starts at 1, so a uniform level L measures L - 1 and every
// gain is (64 (L - 1)) div L; a 0 pixel counts as 1.
TEST_P(FlatFieldUniformFrame, GivesOneGainEverywhere)
{
    const UniformCase& c = GetParam();
    for (const auto& f : kFormats) {
        const std::vector<uint8_t> raw(kRawFrameBytes, static_cast<uint8_t>(c.level));
        // No case expects -7, so an entry still holding it was not written: wrong inside the
        // frame, required past it.
        std::vector<int16_t> gainMap(kGainMapEntries, -7);
        ComputeGainMap(f.W, f.H, raw.data(), gainMap.data());
        const uint32_t pixels = f.W * f.H;
        EXPECT_TRUE(std::all_of(gainMap.begin(), gainMap.begin() + pixels, [&](int16_t g) { return g == c.gain; }))
            << f.W << "x" << f.H;
        EXPECT_TRUE(std::all_of(gainMap.begin() + pixels, gainMap.end(), [](int16_t g) { return g == -7; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, FlatFieldUniformFrame,
                         testing::Values(UniformCase{0, 0}, UniformCase{1, 0}, UniformCase{2, 32}, UniformCase{100, 63},
                                         UniformCase{200, 63}, UniformCase{255, 63}));

TEST(FlatFieldCalibration, TargetWeighsRedOddRowGreenAndBlueOfTheCentralHalf)
{
    constexpr uint32_t W = 1280, H = 1024;
    std::vector<uint8_t> raw(kRawFrameBytes, 255);  // outside the statistics window
    for (uint32_t y = H / 4; y < H - H / 4; ++y) {
        for (uint32_t x = W / 4; x < W - W / 4; ++x) {
            const bool evenRow = y % 2 == 0, evenColumn = x % 2 == 0;
            raw[y * W + x] = evenRow ? (evenColumn ? 200 : 7) : (evenColumn ? 100 : 50);
        }
    }
    // Pixel 0 lies outside the window, so it leaves the means alone and only exercises the
    // division by a zero pixel.
    raw[0] = 0;
    std::vector<int16_t> gainMap(kGainMapEntries);
    ComputeGainMap(W, H, raw.data(), gainMap.data());
    // 81,920 cells over a divisor of 81,921: means 199, 99 and 49 (the even-row
    // green 7 is not measured), target (3 x 199 + 6 x 99 + 49) / 10 = 124.
    EXPECT_EQ(gainMap[(H / 2) * W + W / 2], 64 * 124 / 200);
    EXPECT_EQ(gainMap[(H / 2) * W + W / 2 + 1], 64 * 124 / 7);
    EXPECT_EQ(gainMap[(H / 2 + 1) * W + W / 2 + 1], 64 * 124 / 50);
    EXPECT_EQ(gainMap[1], 64 * 124 / 255);
    EXPECT_EQ(gainMap[0], 64 * 124);  // a 0 pixel is taken as 1
}

// Half-open ranges: column x1 and row y1 are not part of the rectangle.
struct Rect {
    uint32_t x0, x1, y0, y1;
};

std::vector<uint8_t> FrameWithRect(uint32_t W, Rect r, uint8_t inside, uint8_t outside)
{
    std::vector<uint8_t> raw(kRawFrameBytes, outside);
    for (uint32_t y = r.y0; y < r.y1; ++y) {
        std::fill(raw.begin() + y * W + r.x0, raw.begin() + y * W + r.x1, inside);
    }
    return raw;
}

// Gain of a pixel reading 1: 64 x target.
int16_t GainOfOne(uint32_t W, uint32_t H, const std::vector<uint8_t>& raw)
{
    // The scan stops at W x H because raw bytes past the frame may also read 1 but get no gain.
    // The -1 for a frame without such a pixel passes neither the check for 0 nor the one for more
    // than 0.
    std::vector<int16_t> gainMap(kGainMapEntries);
    ComputeGainMap(W, H, raw.data(), gainMap.data());
    for (uint32_t k = 0; k < W * H; ++k) {
        if (raw[k] == 1) {
            return gainMap[k];
        }
    }
    return -1;
}

TEST(FlatFieldCalibration, StatisticsWindowIsExactlyTheCentralHalf)
{
    // Level 1 measures 0 over the window; one line of 255-cells more lifts
    // the target to 1.
    for (const auto& f : kFormats) {
        const Rect window{f.W / 4, f.W - f.W / 4, f.H / 4, f.H - f.H / 4};
        EXPECT_EQ(GainOfOne(f.W, f.H, FrameWithRect(f.W, window, 1, 255)), 0) << f.W;
        // Strips two pixels thick hold whole 2 x 2 cells, so red, green and blue all rise. At 1280
        // x 1024 the left strip has 256 of the 81,920 cells: (256 x 255 + 81,664) / 81,921 is cut
        // to 1, and the gain of a 1 becomes 64.
        const Rect edges[] = {{window.x0, window.x0 + 2, window.y0, window.y1},
                              {window.x1 - 2, window.x1, window.y0, window.y1},
                              {window.x0, window.x1, window.y0, window.y0 + 2},
                              {window.x0, window.x1, window.y1 - 2, window.y1}};
        for (const Rect& edge : edges) {
            EXPECT_GT(GainOfOne(f.W, f.H, FrameWithRect(f.W, edge, 255, 1)), 0)
                << f.W << " edge " << edge.x0 << "," << edge.y0;
        }
    }
}

TEST(FlatFieldCalibration, MatchesTheReferenceLoopOnRandomFrames)
{
    uint32_t seed = 1;
    for (const auto& f : kFormats) {
        for (const uint8_t maxValue : {uint8_t{255}, uint8_t{3}}) {
            const std::vector<uint8_t> raw = RandomRawFrame(seed++, maxValue);
            // The same fill in both maps lets one comparison cover the entries past the frame as
            // well.
            std::vector<int16_t> expected(kGainMapEntries, 5), actual(kGainMapEntries, 5);
            raw_reference::ComputeGainMap(f.W, f.H, raw.data(), expected.data());
            ComputeGainMap(f.W, f.H, raw.data(), actual.data());
            EXPECT_EQ(actual, expected) << f.W << "x" << f.H;
        }
    }
}

// Expected output is (pixel x gain) >> 6, limited to 0...255. For example 7 x 1371 = 9597 gives
// 149, and 64 x 256 = 16384 gives 256, stored as 255. The product 255 x 32767 needs more than 16
// bits, and a negative product ends at 0.
struct GainCase {
    uint8_t pixel;
    int16_t gain;
    uint8_t out;
};

TEST(FlatFieldCorrection, MultipliesShiftsAndClampsEachPixel)
{
    const GainCase cases[] = {
        {100, 65, 101}, {255, 65, 255},    {7, 1371, 149},    {100, -1, 0},   {255, -32768, 0}, {0, -32768, 0},
        {0, 32767, 0},  {1, 32767, 255},   {255, 32767, 255}, {128, 32, 64},  {3, 21, 0},       {1, 64, 1},
        {200, 64, 200}, {255, 64, 255},    {1, 16383, 255},   {64, 255, 255}, {64, 256, 255},   {2, 8191, 255},
        {250, 0, 0},    {255, 16320, 255}, {9, 7, 0},         {1, -1, 0},     {17, 100, 26},    {255, 1, 3},
    };
    // Shifting the cases through a 24 x 2 frame puts each at every position
    // of an eight-pixel group.
    constexpr uint32_t W = 24, H = 2;
    for (uint32_t shift = 0; shift < 8; ++shift) {
        std::vector<uint8_t> raw(kRawFrameBytes, 99);
        std::vector<int16_t> gainMap(kGainMapEntries, 64);
        gainMap[W * H] = 128;  // past the frame: must not be applied
        for (uint32_t i = 0; i < std::size(cases); ++i) {
            raw[shift + i] = cases[i].pixel;
            gainMap[shift + i] = cases[i].gain;
        }
        ApplyGainMap(W, H, raw.data(), gainMap.data());
        for (uint32_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(raw[shift + i], cases[i].out) << "pixel " << int{cases[i].pixel} << " gain " << cases[i].gain;
        }
        // Had the gain of 128 been applied here, 99 would have become 198.
        EXPECT_EQ(raw[W * H], 99);
    }
}

TEST(FlatFieldCorrection, MatchesTheReferenceLoopOnRandomFrames)
{
    std::mt19937 rng(5);
    uint32_t seed = 20;
    // The offered formats, and one whose pixels leave five after the groups of eight.
    std::vector<raw_reference::FrameSize> formats(std::begin(kFormats), std::end(kFormats));
    formats.push_back({13, 1});
    for (const auto& f : formats) {
        // Full-range gains, then the range a calibration produces.
        for (const auto& range : {std::pair<int, int>{-32768, 32767}, {0, 16320}, {40, 90}}) {
            std::uniform_int_distribution<int> gain(range.first, range.second);
            std::vector<int16_t> gainMap(kGainMapEntries);
            // Gains are drawn for the whole map, not just the frame, so a stage running past W x H
            // would change raw bytes and fail the comparison.
            for (int16_t& g : gainMap) {
                g = static_cast<int16_t>(gain(rng));
            }
            std::vector<uint8_t> raw = RandomRawFrame(seed++);
            std::vector<uint8_t> expected = raw;
            raw_reference::ApplyGainMap(f.W, f.H, expected.data(), gainMap.data());
            ApplyGainMap(f.W, f.H, raw.data(), gainMap.data());
            EXPECT_EQ(raw, expected) << f.W << "x" << f.H << " gains " << range.first << "..." << range.second;
        }
    }
}

TEST(FlatFieldCorrection, CalibrationFrameComesOutNearTheTarget)
{
    constexpr uint32_t W = 640, H = 480;
    std::vector<uint8_t> raw(kRawFrameBytes);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            raw[y * W + x] = static_cast<uint8_t>(60 + (x + y) % 120);  // shading-like ramp
        }
    }
    std::vector<int16_t> gainMap(kGainMapEntries);
    ComputeGainMap(W, H, raw.data(), gainMap.data());
    ApplyGainMap(W, H, raw.data(), gainMap.data());
    // v x ((64 t) div v) / 64 lies within v / 64 + 1 below t.
    const auto [low, high] = std::minmax_element(raw.begin(), raw.begin() + W * H);
    EXPECT_LE(*high - *low, 3);
}

}  // namespace
