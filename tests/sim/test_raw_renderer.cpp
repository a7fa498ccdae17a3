/*
 * Renders synthetic scenes through RawRenderer and compares the raw bytes with hand-computed
 * levels, with windows cut from a full frame, or with a slow reference. SensorOptions decides how
 * exact a test can be: Ideal() and Noiseless() allow byte-for-byte checks, while the default
 * options need statistics or a repeated seed. The helpers Format and Render carry a test from
 * frame settings to a packed byte buffer, in which even rows hold red and green sites and odd rows
 * green and blue.
 */
#include "sim/raw_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace sim {
namespace {

using Frame = std::vector<uint8_t>;

// Only the noise is switched off here; vignetting and colour cast keep their defaults, which the
// lens and filter test relies on.
SensorOptions Noiseless()
{
    SensorOptions options;
    options.noise = 0;
    return options;
}

// A sensor with no noise, no vignetting and no colour cast: each site reads
// light x whiteLevel x exposure x gain.
SensorOptions Ideal()
{
    SensorOptions options = Noiseless();
    options.vignetting = 0;
    options.cast = {1, 1, 1};
    options.stuckPixels = false;
    return options;
}

Frame Render(const RawRenderer& renderer, const FrameSettings& settings, uint64_t frameNumber = 0)
{
    // One byte per site with no row padding, so site (x, y) lies at y * width + x. Widening width
    // first keeps the product out of 32-bit arithmetic.
    Frame frame(size_t(settings.width) * settings.height);
    renderer.Render(settings, frameNumber, frame.data());
    return frame;
}

// Control defaults to 1, which doubles small windows: a 640 x 480 frame then covers 1280 x 960
// sites. Pass an even control to read sites one to one.
FrameSettings Format(uint32_t width, uint32_t height, uint32_t offsetX = 0, uint32_t offsetY = 0, uint8_t control = 1)
{
    FrameSettings settings;
    settings.width = width;
    settings.height = height;
    settings.offsetX = offsetX;
    settings.offsetY = offsetY;
    settings.control = control;
    return settings;
}

int Colour(uint32_t x, uint32_t y)
{
    // 0 is red, 1 green and 2 blue: (600, 500) gives 0 and (601, 501) gives 2.
    return (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
}

TEST(RawRenderer, EachSiteSeesOnlyItsOwnColour)
{
    const Rgb colours[3] = {{0.5f, 0, 0}, {0, 0.5f, 0}, {0, 0, 0.5f}};
    for (int c = 0; c < 3; ++c) {
        Scene scene = FlatScene(0);
        // FlatScene takes a single light level, so the pixels are overwritten to light one channel
        // alone. Light 0.5 then reads 110 on that channel's sites, which puts full light at 220,
        // and 0 on the others.
        std::fill(scene.pixels.begin(), scene.pixels.end(), colours[c]);
        const Frame frame = Render(RawRenderer(scene, Ideal(), 1), Format(1280, 1024));
        for (uint32_t y = 500; y < 504; ++y)
            for (uint32_t x = 600; x < 604; ++x)
                EXPECT_EQ(frame[y * 1280 + x], Colour(x, y) == c ? 110 : 0)
                    << "colour " << c << " at " << x << "," << y;
    }
}

TEST(RawRenderer, BrightnessFollowsExposalAndGainAndSaturates)
{
    struct Case {
        uint32_t exposal;
        uint8_t gain;
        uint8_t expected;  // flat light 0.25 reads 55 at Exposal 100, Gain 25
    };
    // Levels scale with Exposal x Gain and round to nearest: Exposal 50 halves 55 to 27.5, which
    // reads 28, and Exposal 1000 would give 550, which clamps to 255. The last row would overflow
    // a 32-bit product, yet must still saturate.
    const Case cases[] = {{100, 25, 55},  {200, 25, 110},  {100, 50, 110},        {50, 25, 28},
                          {400, 25, 220}, {100, 100, 220}, {1000, 25, 255},       {4000, 25, 255},
                          {100, 0, 0},    {0, 25, 0},      {0xFFFFFFFF, 255, 255}};
    const RawRenderer renderer(FlatScene(0.25f), Ideal(), 1);
    for (const Case& c : cases) {
        FrameSettings settings = Format(1280, 1024);
        settings.exposal = c.exposal;
        settings.gain = {c.gain, c.gain, c.gain};
        const Frame frame = Render(renderer, settings);
        // These indices cover each colour: 0 is red, 1 is green, and 1281 is row 1, column 1, a
        // blue site. The last byte is blue too.
        for (size_t at : {size_t(0), size_t(1), size_t(1281), frame.size() - 1})
            EXPECT_EQ(frame[at], c.expected) << "Exposal " << c.exposal << " Gain " << int(c.gain);
    }
}

TEST(RawRenderer, GainBytesActOnRedGreenAndBlueSites)
{
    FrameSettings settings = Format(64, 64);
    settings.gain = {50, 25, 0};
    const Frame frame = Render(RawRenderer(FlatScene(0.25f), Ideal(), 1), settings);
    EXPECT_EQ(frame[0], 110);     // red
    EXPECT_EQ(frame[1], 55);      // green
    EXPECT_EQ(frame[64], 55);     // green
    EXPECT_EQ(frame[64 + 1], 0);  // blue
}

// Averages a size x size square over all colours together. The square must lie inside the frame
// and size must not be 0, since neither is checked.
double Mean(const Frame& frame, uint32_t width, uint32_t x0, uint32_t y0, uint32_t size)
{
    double sum = 0;
    for (uint32_t y = y0; y < y0 + size; ++y)
        for (uint32_t x = x0; x < x0 + size; ++x) sum += frame[size_t(y) * width + x];
    return sum / (size * size);
}

TEST(RawRenderer, WithNoiseTheMeanStillRisesWithExposureUntilEverySiteSaturates)
{
    const RawRenderer renderer(MakeScene("chart"), SensorOptions{}, 7);
    double previous = -1;
    // The comparison is strict, so the steps have to stop before the whole patch saturates: two
    // frames full of 255 would have equal means and fail.
    for (uint32_t exposal : {10u, 25u, 50u, 100u, 150u, 200u, 300u}) {
        FrameSettings settings = Format(1280, 1024);
        settings.exposal = exposal;
        const double mean = Mean(Render(renderer, settings), 1280, 40, 280, 80);  // inside the first colour patch
        EXPECT_GT(mean, previous) << exposal;
        previous = mean;
    }
    FrameSettings settings = Format(1280, 1024);
    settings.exposal = 4000;
    // Light 0.5 reads about 110 at Exposal 100, so 4000 asks for about 4400. That is far above 255
    // even in the darkened corners, leaving only sites that ignore light below it.
    const Frame saturated = Render(RawRenderer(FlatScene(0.5f), SensorOptions{}, 7), settings);
    size_t notSaturated = 0;
    for (uint8_t v : saturated) notSaturated += v != 255;
    EXPECT_EQ(notSaturated, 6u);  // the stuck-dark sites
}

TEST(RawRenderer, LensDarkensTheCornersAndTheFiltersTintTheColours)
{
    const RawRenderer renderer(FlatScene(0.5f), Noiseless(), 1);
    const Frame frame = Render(renderer, Format(1280, 1024));
    auto at = [&](uint32_t x, uint32_t y) { return double(frame[size_t(y) * 1280 + x]); };
    // Three adjacent sites near the centre get almost the same lens shading, so their ratios show
    // the filter tint alone. One byte step in 110 is about 0.009, hence the tolerance of 0.01.
    const double red = at(640, 512), green = at(641, 512), blue = at(641, 513);
    EXPECT_NEAR(red / green, 1.08, 0.01);
    EXPECT_NEAR(blue / green, 0.90, 0.01);
    // The sites compared from here on have odd x and even y, so they are all green and the tint
    // cancels out.
    EXPECT_LT(at(5, 4), 0.7 * at(641, 512));
    EXPECT_GT(at(5, 4), 0.6 * at(641, 512));
    EXPECT_LT(at(641, 4), at(641, 512));
    EXPECT_LT(at(641, 4), at(641, 200));
}

TEST(RawRenderer, FramesAreDeterministicForSeedAndFrameNumber)
{
    const Scene chart = ChartScene();
    // a and b are separate objects with the same seed, so equal frames show that the noise depends
    // on the seed and frame number, not on the instance.
    const RawRenderer a(chart, SensorOptions{}, 11), b(chart, SensorOptions{}, 11), other(chart, SensorOptions{}, 12);
    const FrameSettings settings = Format(1280, 1024);
    const Frame first = Render(a, settings, 5);
    EXPECT_EQ(first, Render(b, settings, 5));
    EXPECT_NE(first, Render(a, settings, 6));
    EXPECT_NE(first, Render(other, settings, 5));
}

TEST(RawRenderer, NoiseIsMildAndCentredOnTheLight)
{
    const RawRenderer renderer(FlatScene(0.5f), SensorOptions{}, 3);
    const Frame frame = Render(renderer, Format(1280, 1024), 0);
    double sum = 0, squares = 0;
    int n = 0;
    // Even rows and odd columns select green sites, 32 x 32 = 1024 samples. SiteLevel serves as
    // the expected level, so d is the noise plus byte rounding.
    for (uint32_t y = 480; y < 544; y += 2)
        for (uint32_t x = 609; x < 673; x += 2) {  // green sites around the centre
            const double d = frame[size_t(y) * 1280 + x] - renderer.SiteLevel(x, y);
            sum += d;
            squares += d * d;
            ++n;
        }
    EXPECT_NEAR(sum / n, 0.0, 0.3);
    // This is the spread about zero rather than about the sample mean; with the mean held within
    // 0.3 the two nearly agree.
    const double sd = std::sqrt(squares / n);
    EXPECT_GT(sd, 0.8);
    EXPECT_LT(sd, 4.0);
}

TEST(RawRenderer, WindowOffsetMovesThePictureAndKeepsRedFirst)
{
    const RawRenderer renderer(ChartScene(), Noiseless(), 1);
    const Frame full = Render(renderer, Format(1280, 1024));
    struct Case {
        uint32_t offsetX, offsetY, usedX, usedY;
    };
    // Odd offsets round down to even ones, 201,101 to 200,100, or the window would start on a blue
    // site. The last case ends exactly at the sensor's far corner: 480 + 800 = 1280 and 424 + 600
    // = 1024.
    for (const Case& c : {Case{200, 100, 200, 100}, Case{201, 101, 200, 100}, Case{480, 424, 480, 424}}) {
        const Frame window = Render(renderer, Format(800, 600, c.offsetX, c.offsetY));
        for (uint32_t y = 0; y < 600; ++y)
            for (uint32_t x = 0; x < 800; ++x)
                ASSERT_EQ(window[y * 800 + x], full[(y + c.usedY) * 1280 + x + c.usedX])
                    << "offset " << c.offsetX << "," << c.offsetY << " at " << x << "," << y;
    }
}

TEST(RawRenderer, SitesOffTheSensorAreBlack)
{
    const RawRenderer renderer(FlatScene(0.5f), Noiseless(), 1);
    const Frame full = Render(renderer, Format(1280, 1024));
    const Frame window = Render(renderer, Format(800, 600, 1000, 900));
    for (uint32_t y = 0; y < 600; ++y)
        for (uint32_t x = 0; x < 800; ++x) {
            // Only the first 280 columns and 124 rows of this window fall on the sensor.
            const bool on = x + 1000 < 1280 && y + 900 < 1024;
            ASSERT_EQ(window[y * 800 + x], on ? full[(y + 900) * 1280 + x + 1000] : 0) << x << "," << y;
        }
    // Adding x to such an offset in 32 bits would wrap round to small coordinates and show the
    // picture again, so the whole frame must stay black.
    const Frame far = Render(renderer, Format(640, 480, 0xFFFFFFFF, 0xFFFFFFFE));
    EXPECT_EQ(std::count(far.begin(), far.end(), 0), 640 * 480);
}

// Plain reference of window doubling: each frame pixel is the mean of the
// same-colour sites 0 and 2 apart in each doubled direction.
Frame ReferenceDoubled(const RawRenderer& renderer, uint32_t width, uint32_t height, bool doubleX, bool doubleY)
{
    Frame frame(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            std::vector<uint32_t> columns, rows;
            // For doubled columns, x = 2 reads sites 4 and 6 and x = 3 reads 5 and 7, so the
            // parity, and with it the colour, is kept.
            for (uint32_t a = 0; a < (doubleX ? 2u : 1u); ++a)
                columns.push_back(doubleX ? 4 * (x / 2) + x % 2 + 2 * a : x);
            for (uint32_t b = 0; b < (doubleY ? 2u : 1u); ++b)
                rows.push_back(doubleY ? 4 * (y / 2) + y % 2 + 2 * b : y);
            float level = 0;
            for (uint32_t r : rows)
                for (uint32_t c : columns) level += renderer.SiteLevel(c, r);
            // The mean is taken on unrounded levels. Levels 27.5 and 27.3 average 27.4 and give
            // 27, whereas averaging their bytes 28 and 27 would round to 28.
            level *= 1.0f / float(rows.size() * columns.size());
            frame[size_t(y) * width + x] = uint8_t(std::clamp(level + 0.5f, 0.0f, 255.0f));
        }
    return frame;
}

TEST(RawRenderer, ControlBitZeroDoublesSmallWindowsByBinningSameColourSites)
{
    struct Case {
        uint32_t width, height;
        uint8_t control;
        bool doubleX, doubleY;
    };
    // Only bit 0 of Control counts, so 3 acts like 1 and 2 like 0. Each direction is decided on
    // its own: 1024 x 512 doubles its rows to exactly 1024, but 2048 columns would not fit the
    // sensor.
    const Case cases[] = {
        {640, 480, 1, true, true},   {640, 480, 3, true, true},     {640, 480, 0, false, false},
        {640, 480, 2, false, false}, {800, 600, 1, false, false},   {1024, 512, 1, false, true},
        {320, 1024, 1, true, false}, {1280, 1024, 1, false, false}, {6, 4, 1, true, true},
    };
    const RawRenderer renderer(ChartScene(), Noiseless(), 1);
    for (const Case& c : cases) {
        const SensorWindow window = WindowOf(Format(c.width, c.height, 0, 0, c.control));
        EXPECT_EQ(window.scaleX, c.doubleX ? 2u : 1u) << c.width << "x" << c.height;
        EXPECT_EQ(window.scaleY, c.doubleY ? 2u : 1u) << c.width << "x" << c.height;
        const Frame frame = Render(renderer, Format(c.width, c.height, 0, 0, c.control));
        EXPECT_EQ(frame, ReferenceDoubled(renderer, c.width, c.height, c.doubleX, c.doubleY))
            << c.width << "x" << c.height << " Control " << int(c.control);
    }
}

TEST(RawRenderer, DoubledWindowShowsTwiceTheSensorArea)
{
    // The chart's ring, centred at (960, 832) on the sensor, appears at half
    // those coordinates in a doubled 640 x 480 frame.
    const RawRenderer renderer(ChartScene(), Noiseless(), 1);
    const Frame frame = Render(renderer, Format(640, 480));
    const uint32_t ringTop = (kChartCircleY - kChartCircleRadius) / 2;
    const uint32_t column = kChartCircleX / 2 + 1;  // a green site on an even row
    ASSERT_LT(ringTop, 480u);
    // The ring's light of 0.9 reads about 198 and the 0.25 inside it about 55 before lens shading,
    // so 150 and 80 separate them. Twenty frame rows lower is 40 sensor rows.
    EXPECT_GT(frame[ringTop * 640 + column], 150);
    EXPECT_LT(frame[(ringTop + 20) * 640 + column], 80);
}

TEST(RawRenderer, StuckSitesAreTheOnlyOnesATwoAwayNeighbourTestFinds)
{
    const RawRenderer renderer(FlatScene(0.5f), SensorOptions{}, 5);
    const uint32_t w = 1280, h = 1024;
    const Frame frame = Render(renderer, Format(w, h), 3);
    for (const StuckPixel& p : kStuckPixels) {
        EXPECT_EQ(frame[p.y * w + p.x], p.value) << p.x << "," << p.y;
        EXPECT_GE(p.x, 4u);
        EXPECT_GE(p.y, 4u);
        EXPECT_LT(p.x, w - 4);
        EXPECT_LT(p.y, h - 4);
    }
    std::vector<std::pair<uint32_t, uint32_t>> found, expected;
    for (uint32_t y = 2; y + 3 < h; ++y)
        for (uint32_t x = 2; x + 3 < w; ++x) {
            auto p = [&](uint32_t px, uint32_t py) { return int(frame[size_t(py) * w + px]); };
            // Sites two apart share a colour. Both means must disagree, because a good site beside
            // a stuck one has one spoilt mean: neighbours 255 and 110 average 182, but the other
            // direction still matches.
            const int c = p(x, y), hm = (p(x - 2, y) + p(x + 2, y)) / 2, vm = (p(x, y - 2) + p(x, y + 2)) / 2;
            if (std::abs(c - hm) >= 20 && std::abs(c - vm) >= 20) found.push_back({x, y});
        }
    for (const StuckPixel& p : kStuckPixels) expected.push_back({p.x, p.y});
    // The scan above finds sites row by row, so the expected list is sorted by y, then x, to
    // match.
    std::sort(expected.begin(), expected.end(),
              [](auto a, auto b) { return std::pair(a.second, a.first) < std::pair(b.second, b.first); });
    EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace sim
