/*
 * Checks the raw-frame stages that run on sensor samples: one step of automatic exposure, the
 * computation of white balance tables, and the application of such tables in place. The exposure
 * tests never see the measured brightness directly; they build frames whose brightness is known
 * and infer the measurement from whether the step raised, lowered or stopped the exposure. Frames
 * placed exactly on a band limit therefore act as the probe for window, weights and rounding. The
 * white balance tests compare whole 256-entry tables with ones scaled by a known ratio, and the
 * last tests cover the table lookup per colour site.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "driver/pipeline/exposure.h"
#include "driver/pipeline/frame_layout.h"
#include "driver/pipeline/white_balance.h"
#include "tests/pipeline/reference_raw_stages.h"

namespace {

using raw_reference::kFormats;
using raw_reference::RandomRawFrame;

// ---- Automatic exposure ----------------------------------------------------------

// A frame whose measured means are (a, b, c) at the sites (even row, even
// column), (odd row, even column) and (even row, odd column): each site is
// one level higher, because the cell count starts at 1. The fourth site,
// (odd row, odd column), is not measured.
std::vector<uint8_t> FrameWithMeans(uint32_t W, uint32_t H, int a, int b, int c, int unmeasured = 3)
{
    // Rows after H stay 0. The arguments may go up to 254, since one is added before the value is
    // cut to a byte.
    std::vector<uint8_t> raw(kRawFrameBytes);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            const int level = y % 2 == 0 ? (x % 2 == 0 ? a : c) : (x % 2 == 0 ? b : unmeasured);
            raw[y * W + x] = static_cast<uint8_t>(level + 1);
        }
    }
    return raw;
}

// A frame of brightness L = 6a + 3b + c, for L up to 2459.
std::vector<uint8_t> FrameOfBrightness(uint32_t W, uint32_t H, int brightness)
{
    // With a = b = tenth and c = tenth + remainder the weighted sum gives the brightness back:
    // 1699 becomes 169, 169 and 178, and 1014 + 507 + 178 = 1699.
    const int tenth = brightness / 10;
    return FrameWithMeans(W, H, tenth, tenth, tenth + brightness % 10);
}

// One exposure step: the light model picks the brightness band, and keepsRunning tells whether the
// automatic exposure flag is still 1 afterwards.
struct ExposureCase {
    uint8_t lightModel;
    int brightness;
    uint32_t exposal;
    uint32_t newExposal;
    bool keepsRunning;
};

class AutoExposureControl : public testing::TestWithParam<ExposureCase> {};

TEST_P(AutoExposureControl, StepsTheExposureTowardsTheBand)
{
    const ExposureCase& c = GetParam();
    const std::vector<uint8_t> raw = FrameOfBrightness(1280, 1024, c.brightness);
    // Both variables are read and written by the step. The flag goes in as 1 and is cleared when
    // the control stops.
    uint32_t exposal = c.exposal;
    uint32_t autoExposure = 1;
    AutoExposureStep(1280, 1024, raw.data(), c.lightModel, &exposal, &autoExposure);
    EXPECT_EQ(exposal, c.newExposal);
    EXPECT_EQ(autoExposure, c.keepsRunning ? 1u : 0u);
}

// Both band limits count as inside: 1700 to 1900 for model 2, 1950 to 2200 for model 1. Models 0,
// 3 and 255 probe the limits 1400 and 1600 between them. From 100, a step up gives 105 and a step
// down 96.
INSTANTIATE_TEST_SUITE_P(Bands, AutoExposureControl,
                         testing::Values(ExposureCase{2, 1699, 100, 105, true}, ExposureCase{2, 1700, 100, 100, false},
                                         ExposureCase{2, 1900, 100, 100, false}, ExposureCase{2, 1901, 100, 96, true},
                                         ExposureCase{1, 1949, 100, 105, true}, ExposureCase{1, 1950, 100, 100, false},
                                         ExposureCase{1, 2200, 100, 100, false}, ExposureCase{1, 2201, 100, 96, true},
                                         ExposureCase{0, 1399, 100, 105, true}, ExposureCase{0, 1400, 100, 100, false},
                                         ExposureCase{3, 1600, 100, 100, false}, ExposureCase{255, 1601, 100, 96, true},
                                         ExposureCase{2, 1800, 100, 100, false}, ExposureCase{2, 0, 100, 105, true}));

// From 20 to 5000 a step is 5% up or 4% down, truncated: 21 goes to 22 (22.05) and 3333 to 3199
// (3199.68). Below 20 the step is 1. An exposure of 0 stops the control whatever the brightness.
// Above 5000 the value is set to 5000 and the control keeps running, even at brightness 1800
// inside the band; a step up from 5000 may still reach 5250.
INSTANTIATE_TEST_SUITE_P(
    ExposureRanges, AutoExposureControl,
    testing::Values(ExposureCase{2, 2000, 20, 19, true}, ExposureCase{2, 1000, 20, 21, true},
                    ExposureCase{2, 2000, 19, 18, true}, ExposureCase{2, 1000, 19, 20, true},
                    ExposureCase{2, 1800, 19, 19, false}, ExposureCase{2, 2000, 1, 0, true},
                    ExposureCase{2, 1000, 1, 2, true}, ExposureCase{2, 2000, 0, 0, false},
                    ExposureCase{2, 1000, 0, 0, false}, ExposureCase{2, 1800, 0, 0, false},
                    ExposureCase{2, 1000, 5000, 5250, true}, ExposureCase{2, 2000, 5000, 4800, true},
                    ExposureCase{2, 1000, 5001, 5000, true}, ExposureCase{2, 1800, 5250, 5000, true},
                    ExposureCase{2, 1800, 6000, 5000, true}, ExposureCase{2, 2000, 6000, 5000, true},
                    ExposureCase{2, 1000, 4294967295u, 5000, true}, ExposureCase{2, 1000, 21, 22, true},
                    ExposureCase{2, 2000, 21, 20, true}, ExposureCase{2, 1000, 4000, 4200, true},
                    ExposureCase{2, 2000, 3333, 3199, true}));

// Runs one step from exposure 100 with LightModel 2 (band 1700 ... 1900).
uint32_t ExposureAfterStep(uint32_t W, uint32_t H, const std::vector<uint8_t>& raw)
{
    uint32_t exposal = 100, autoExposure = 1;
    AutoExposureStep(W, H, raw.data(), 2, &exposal, &autoExposure);
    // The 0 cannot be confused with an exposure, because a single step from 100 gives 96, 100 or
    // 105.
    return autoExposure == 0 ? 0 : exposal;  // 0: stopped in the band
}

TEST(AutoExposureMeasurement, UniformLevelMeasuresOneLevelLess)
{
    // Level 181 measures 1800; 171 is the band's lower limit, 191 its upper.
    const struct {
        // The mean divides by one more than the cell count, so a uniform level truncates to one
        // less. Level 170 measures 169 at each site, 1690 in all, and is too dark; level 192
        // measures 1910 and is too bright.
        uint8_t level;
        uint32_t result;
    } cases[] = {{181, 0}, {171, 0}, {170, 105}, {191, 0}, {192, 96}};
    for (const auto& f : kFormats) {
        for (const auto& c : cases) {
            EXPECT_EQ(ExposureAfterStep(f.W, f.H, std::vector<uint8_t>(kRawFrameBytes, c.level)), c.result)
                << f.W << "x" << f.H << " level " << int{c.level};
        }
    }
}

// Half-open pixel ranges: x1 and y1 lie just outside the rectangle.
struct Rect {
    uint32_t x0, x1, y0, y1;
};

std::vector<uint8_t> FrameWithRect(uint32_t W, uint32_t H, Rect r, uint8_t inside, uint8_t outside)
{
    std::vector<uint8_t> raw(kRawFrameBytes, outside);
    // Rows are clipped to the frame but columns are not, so x1 must not exceed W or the fill would
    // run into the next row.
    for (uint32_t y = r.y0; y < r.y1 && y < H; ++y) {
        std::fill(raw.begin() + y * W + r.x0, raw.begin() + y * W + r.x1, inside);
    }
    return raw;
}

// Level 191 measures the upper limit 1900: one line of 255-cells more
// (240 or 320 of them) is just enough to lift it to 1910.
void ExpectMeasuredExactly(uint32_t W, uint32_t H, Rect window)
{
    // Nothing outside the window counts ...
    EXPECT_EQ(ExposureAfterStep(W, H, FrameWithRect(W, H, window, 191, 255)), 0u) << W;
    // ... and each of its edge lines does.
    const Rect edges[] = {{window.x0, window.x0 + 2, window.y0, window.y1},
                          {window.x1 - 2, window.x1, window.y0, window.y1},
                          {window.x0, window.x1, window.y0, window.y0 + 2},
                          {window.x0, window.x1, window.y1 - 2, window.y1}};
    // The strips are two pixels wide so that they raise all three measured sites. The window has
    // 76,800 cells, whose sum at level 191 is 191 short of a mean of 191; 240 cells raised by 64
    // add 15,360, so each mean goes from 190 to 191.
    for (const Rect& edge : edges) {
        EXPECT_EQ(ExposureAfterStep(W, H, FrameWithRect(W, H, edge, 255, 191)), 96u)
            << W << " edge " << edge.x0 << "," << edge.y0;
    }
}

TEST(AutoExposureMeasurement, LargerFormatsMeasureOnlyTheCentral640x480)
{
    for (const auto& f : kFormats) {
        if (f.W > 640) {
            // For 1280 x 1024 this gives x0 = 320 and y0 = 272. Both are even, so the window
            // starts on the same colour site as the frame.
            const uint32_t x0 = f.W / 2 - 320, y0 = f.H / 2 - 240;
            ExpectMeasuredExactly(f.W, f.H, {x0, x0 + 640, y0, y0 + 480});
        }
    }
}

TEST(AutoExposureMeasurement, Format640x480IsMeasuredWhole)
{
    // The window is the whole frame here, so the bright outside is the rest of the buffer after
    // row 479.
    ExpectMeasuredExactly(640, 480, {0, 640, 0, 480});
}

TEST(AutoExposureMeasurement, WeighsTheSitesSixThreeAndOne)
{
    // Each case lands on the band's lower limit 1700 only with the weights
    // 6, 3 and 1; one level less at any site falls below it.
    struct Case {
        int a, b, c;
    } cases[] = {{200, 100, 200}, {150, 200, 200}, {120, 254, 218}, {254, 1, 173}};
    // For example, 6 x 120 + 3 x 254 + 218 = 1700. Four different mixes are used because wrong
    // weights could still hit the limit with one of them.
    for (const Case& c : cases) {
        // The fourth site goes from nearly black to full white without moving the result.
        for (const int unmeasured : {0, 254}) {
            uint32_t exposal = 100, autoExposure = 1;
            const std::vector<uint8_t> onLimit = FrameWithMeans(1280, 1024, c.a, c.b, c.c, unmeasured);
            AutoExposureStep(1280, 1024, onLimit.data(), 2, &exposal, &autoExposure);
            EXPECT_EQ(autoExposure, 0u) << c.a << " " << c.b << " " << c.c;
        }
        for (const int site : {0, 1, 2}) {
            uint32_t exposal = 100, autoExposure = 1;
            // Lowering one site by a level takes 6, 3 or 1 off the sum, giving 1694, 1697 or 1699.
            // All are below the band, so the exposure must rise to 105.
            const std::vector<uint8_t> below =
                FrameWithMeans(1280, 1024, c.a - (site == 0), c.b - (site == 1), c.c - (site == 2));
            AutoExposureStep(1280, 1024, below.data(), 2, &exposal, &autoExposure);
            EXPECT_EQ(exposal, 105u) << c.a << " " << c.b << " " << c.c << " site " << site;
        }
    }
}

// ---- White balance ---------------------------------------------------------------

std::vector<uint8_t> CellFrame(uint32_t W, uint32_t H, uint8_t red, uint8_t green, uint8_t blue)
{
    // Red sits on even rows and columns, blue on odd ones, and green on the two mixed sites.
    std::vector<uint8_t> raw(kRawFrameBytes, 99);  // the spare rows are not measured
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            raw[y * W + x] = y % 2 == 0 ? (x % 2 == 0 ? red : green) : (x % 2 == 0 ? green : blue);
        }
    }
    return raw;
}

struct Tables {
    std::array<uint8_t, 256> red, green, blue;
};

Tables Balance(const std::vector<uint8_t>& raw, uint32_t W, uint32_t H)
{
    Tables t;
    // The 7s are a marker: the empty-frame test expects to find them again, and elsewhere a table
    // entry that was not written would show up.
    t.red.fill(7), t.green.fill(7), t.blue.fill(7);
    ComputeWhiteBalance(W, H, raw.data(), t.red.data(), t.green.data(), t.blue.data());
    return t;
}

std::array<uint8_t, 256> Scaled(int numerator, int denominator)  // min(255, round(i x n / d))
{
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        // Adding half the divisor rounds to nearest in integers: 100 x 4/3 is (800 + 3) / 6 = 133.
        // The limit of 255 is applied before the cast, which would otherwise wrap.
        table[i] = static_cast<uint8_t>(std::min(255, (2 * i * numerator + denominator) / (2 * denominator)));
    }
    return table;
}

TEST(WhiteBalance, ScalesEachChannelUpToTheLargestMean)
{
    // The largest mean is green's 100, so red is doubled, blue is multiplied by 4 and green stays.
    // Blue 60 becomes 240, while blue 100 would be 400 and is held at 255.
    const Tables t = Balance(CellFrame(1280, 1024, 50, 100, 25), 1280, 1024);
    EXPECT_EQ(t.red[100], 200);
    EXPECT_EQ(t.blue[100], 255);
    EXPECT_EQ(t.blue[60], 240);
    EXPECT_EQ(t.red, Scaled(2, 1));
    EXPECT_EQ(t.green, Scaled(1, 1));
    EXPECT_EQ(t.blue, Scaled(4, 1));
}

TEST(WhiteBalance, FractionalFactorsRoundToNearest)
{
    // Means (90, 60, 120): factors 4/3, 2 and 1.
    const Tables t = Balance(CellFrame(800, 600, 90, 60, 120), 800, 600);
    EXPECT_EQ(t.red, Scaled(4, 3));
    EXPECT_EQ(t.red[100], 133);
    // 191 x 4/3 is 254.67, so this 255 comes from rounding and not from the upper limit.
    EXPECT_EQ(t.red[191], 255);
    EXPECT_EQ(t.green, Scaled(2, 1));
    EXPECT_EQ(t.blue, Scaled(1, 1));
}

TEST(WhiteBalance, MeansAreTruncatedOverTheWholeFrame)
{
    // Red 10 in one half of the rows and 13 in the other: mean 11 (11.5);
    // green 33, so the red factor is 3.
    constexpr uint32_t W = 640, H = 480;
    std::vector<uint8_t> raw = CellFrame(W, H, 10, 33, 33);
    // Raises 120 of the 240 red rows, all in the upper half. Measuring only one half would give a
    // mean of 13 or 10, and an untruncated 11.5 would give a factor near 2.87; neither matches the
    // expected 3.
    for (uint32_t y = 0; y < H / 2; y += 2) {
        for (uint32_t x = 0; x < W; x += 2) {
            raw[y * W + x] = 13;
        }
    }
    const Tables t = Balance(raw, W, H);
    EXPECT_EQ(t.red, Scaled(3, 1));
}

TEST(WhiteBalance, GreyFrameGivesIdentityTables)
{
    for (const auto& f : kFormats) {
        const Tables t = Balance(CellFrame(f.W, f.H, 120, 120, 120), f.W, f.H);
        EXPECT_EQ(t.red, Scaled(1, 1));
        EXPECT_EQ(t.green, Scaled(1, 1));
        EXPECT_EQ(t.blue, Scaled(1, 1));
    }
}

TEST(WhiteBalance, ZeroMeanChannelMapsZeroToZeroAndAllElseTo255)
{
    // With a mean of 0 there is no finite factor, so any sample above 0 goes to the maximum while
    // 0 stays 0.
    std::array<uint8_t, 256> saturated;
    saturated.fill(255);
    saturated[0] = 0;
    const Tables noRed = Balance(CellFrame(640, 480, 0, 100, 100), 640, 480);
    EXPECT_EQ(noRed.red, saturated);
    EXPECT_EQ(noRed.green, Scaled(1, 1));
    EXPECT_EQ(noRed.blue, Scaled(1, 1));
    // A mean that truncates to 0 need not come from a black channel.
    std::vector<uint8_t> dim = CellFrame(640, 480, 50, 50, 0);
    // Byte 641 is row 1, column 1, a blue site. Its 255 spread over 76,800 blue samples is a mean
    // far below 1, which truncates to 0.
    dim[641] = 255;
    const Tables t = Balance(dim, 640, 480);
    EXPECT_EQ(t.blue, saturated);
    EXPECT_EQ(t.red, Scaled(1, 1));
}

TEST(WhiteBalance, BlackFrameGivesAllZeroTables)
{
    // When all three means are 0 the tables differ from the single-channel case: entries 1 to 255
    // become 0 as well, not 255.
    const std::array<uint8_t, 256> zero{};
    const Tables t = Balance(CellFrame(1280, 1024, 0, 0, 0), 1280, 1024);
    EXPECT_EQ(t.red, zero);
    EXPECT_EQ(t.green, zero);
    EXPECT_EQ(t.blue, zero);
}

// With no cells to measure the tables must not be written at all, so the marker 7s remain.
TEST(WhiteBalance, EmptyFrameLeavesTheTables)
{
    std::array<uint8_t, 256> sevens;
    sevens.fill(7);
    const Tables t = Balance(CellFrame(0, 0, 0, 0, 0), 0, 0);
    EXPECT_EQ(t.red, sevens);
    EXPECT_EQ(t.green, sevens);
    EXPECT_EQ(t.blue, sevens);
}

TEST(ChannelTables, EachSiteGoesThroughItsColoursTable)
{
    constexpr uint32_t W = 16, H = 4;
    std::vector<uint8_t> raw(kRawFrameBytes, 5);
    std::array<uint8_t, 256> red, green, blue;
    // Constant tables make the output name the table that was used, whatever the input sample.
    // None of them yields 5, so a skipped sample would also be noticed.
    red.fill(1), green.fill(2), blue.fill(3);
    ApplyChannelTables(W, H, raw.data(), red.data(), green.data(), blue.data());
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            const int expected = y % 2 == 0 ? (x % 2 == 0 ? 1 : 2) : (x % 2 == 0 ? 2 : 3);
            EXPECT_EQ(raw[y * W + x], expected) << x << "," << y;
        }
    }
    // The first byte after the last row must keep its value, which shows that the lookup stops at
    // W x H.
    EXPECT_EQ(raw[W * H], 5);
}

TEST(ChannelTables, MatchesTheReferenceLoopOnRandomFrames)
{
    // The first 768 random bytes serve as three tables of 256 entries, so they are neither
    // monotonic nor alike.
    const std::vector<uint8_t> tables = RandomRawFrame(99);
    uint32_t seed = 40;
    for (const auto& f : kFormats) {
        std::vector<uint8_t> raw = RandomRawFrame(seed++);
        std::vector<uint8_t> expected = raw;
        raw_reference::ApplyChannelTables(f.W, f.H, expected.data(), &tables[0], &tables[256], &tables[512]);
        ApplyChannelTables(f.W, f.H, raw.data(), &tables[0], &tables[256], &tables[512]);
        // The lookup works in place, so the reference gets its own copy made beforehand. Comparing
        // the whole buffers also covers the bytes that follow the frame.
        EXPECT_EQ(raw, expected) << f.W << "x" << f.H;
    }
}

}  // namespace
