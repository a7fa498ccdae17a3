/*
 * Checks the table builders behind channel gain and gamma. A gain of 500 is the identity: entry i
 * of a gain table is i x gain / 500, rounded and capped at 255, and ReadGainFromTable recovers an
 * approximate gain from the finished table. The gamma curve is built in the logarithm domain:
 * BuildGammaLut works from the log10 table that FillLog10Table provides, and its entries must
 * match a search for the nearest logarithm, which NearestLogIndex is tested for on its own. The
 * caller keeps the gamma last built in a variable passed by pointer, and that variable decides
 * whether a table is rebuilt.
 */
#include "driver/pipeline/gain_gamma_tables.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace {

// ---- Channel gain tables --------------------------------------------------------

std::array<uint8_t, 256> GainTable(int32_t gain)
{
    // The fill of 7 shows up in the comparisons if the builder leaves an entry unwritten, even for
    // gains whose table is all zero.
    std::array<uint8_t, 256> table;
    table.fill(7);
    BuildGainTable(table.data(), gain);
    return table;
}

// Turns the success flag into an optional and checks on the way that a failed read leaves the
// caller's gain untouched.
std::optional<int32_t> ReadBack(const std::array<uint8_t, 256>& table)
{
    int32_t gain = -12345;
    if (!ReadGainFromTable(table.data(), &gain)) {
        EXPECT_EQ(gain, -12345);
        return std::nullopt;
    }
    return gain;
}

TEST(GainTable, BuildsRoundedProportionalEntries)
{
    const std::array<uint8_t, 256> unit = GainTable(500);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(unit[i], i);
    }
    const std::array<uint8_t, 256> half = GainTable(250);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(half[i], (i + 1) / 2) << i;  // floor(i / 2 + 0.5)
    }
    EXPECT_EQ(GainTable(700)[128], 179);
    EXPECT_EQ(GainTable(1000)[128], 255);
    EXPECT_EQ(GainTable(1000)[127], 254);
    EXPECT_EQ(GainTable(63750)[1], 128);
    EXPECT_EQ(GainTable(63750)[2], 255);
    EXPECT_EQ(GainTable(1)[249], 0);
    EXPECT_EQ(GainTable(1)[250], 1);
    for (const int32_t gain : {0, -1, -500, std::numeric_limits<int32_t>::min()}) {
        EXPECT_EQ(GainTable(gain), (std::array<uint8_t, 256>{})) << gain;
    }
    std::array<uint8_t, 256> saturated;
    saturated.fill(255);
    saturated[0] = 0;
    // This is the lowest gain that saturates entry 1: 127250 / 500 = 254.5 rounds to 255. The
    // largest int32_t must give the same table although 255 times it does not fit in 32 bits.
    EXPECT_EQ(GainTable(127250), saturated);
    EXPECT_EQ(GainTable(std::numeric_limits<int32_t>::max()), saturated);
}

// Reading back is lossy because it divides one rounded entry by its index. Gain 700 stores 179 at
// 128, and 179 / 128 x 500 = 699.2 gives 699. Gain 1 has its first non-zero entry at 250, so 1 /
// 250 x 500 gives 2. Tables holding only 0 and 255 carry no ratio and give no result.
TEST(GainTable, ReadsTheGainBack)
{
    const struct {
        int32_t gain;
        std::optional<int32_t> readBack;
    } cases[] = {
        {500, 500},
        {700, 699},
        {1000, 1000},
        {63750, 64000},
        {1, 2},
        {250, 250},
        {499, 500},
        {2000, 2000},
        {0, std::nullopt},
        {-1, std::nullopt},
        {-70000, std::nullopt},
        {127250, std::nullopt},
        {200000, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadBack(GainTable(c.gain)), c.readBack) << c.gain;
    }
}

TEST(GainTable, ProbeStepsDownUntilAnEntryIsBelow250)
{
    std::array<uint8_t, 256> table{};
    table.fill(255);
    table[0] = 0;
    // 128 -> 64 -> 32 -> 16 -> 8 -> 7 -> ... : 16 is below 250, so the scan
    // starts there and the earlier entry 3 is never seen.
    table[3] = 60;
    table[16] = 249;
    table[20] = 100;
    EXPECT_EQ(ReadBack(table), 7781);  // 249 / 16 x 500 = 7781.25
    table[16] = 250;
    EXPECT_EQ(ReadBack(table), 10000);  // probe reaches 3: 60 / 3
    // A 0 is below 250 and so stops the probe, but it gives no gain; the scan then goes upwards
    // past the entries of 255.
    table[3] = 0;
    EXPECT_EQ(ReadBack(table), 7813);  // starts at 3 (0) and meets 16 first: 250 / 16
}

TEST(GainTable, EntryZeroGivesNoRatio)
{
    // 0 / 0 has no gain; a non-zero entry 0 with nothing else usable is no
    // result rather than an infinite one.
    std::array<uint8_t, 256> table;
    table.fill(255);
    table[0] = 7;
    EXPECT_EQ(ReadBack(table), std::nullopt);
    // The probe runs down to entry 0, and the scan climbs from there to 200: 100 / 200 x 500 =
    // 250.
    table[200] = 100;
    EXPECT_EQ(ReadBack(table), 250);
}

// ---- Logarithm and gamma tables -------------------------------------------------------

struct LogTables {
    // Entry 0 has no logarithm and holds 0.0, the same as entry 1; searches therefore have to
    // answer 1, not 0, for that value.
    std::array<double, 256> log10;
    std::array<double, 33> gamma;
    LogTables()
    {
        FillLog10Table(log10.data());
        FillGammaValues(gamma.data());
    }
};

TEST(FixedTables, HoldTheLogarithmsAndGammaSteps)
{
    const LogTables t;
    EXPECT_EQ(t.log10[0], 0.0);
    EXPECT_EQ(t.log10[1], 0.0);
    EXPECT_EQ(t.log10[10], 1.0);
    EXPECT_EQ(t.log10[100], 2.0);
    // The table is constants; the library's log10 agrees with each, or by the
    // last bit only where implementations round differently (the 32-bit
    // glibc does for a few entries).
    for (int i = 1; i < 256; ++i) {
        const double library = std::log10(static_cast<double>(i));
        EXPECT_LE(std::fabs(t.log10[i] - library), std::fabs(std::nextafter(library, 4.0) - library)) << i;
    }
    EXPECT_EQ(t.gamma[0], 0.375);
    EXPECT_EQ(t.gamma[1], 0.375);
    EXPECT_EQ(t.gamma[4], 0.5);
    EXPECT_EQ(t.gamma[16], 1.0);
    EXPECT_EQ(t.gamma[17], 1.125);
    EXPECT_EQ(t.gamma[24], 2.0);
    EXPECT_EQ(t.gamma[32], 3.0);
    for (int i = 1; i <= 16; ++i) {
        // These steps contain 1/3, which a double cannot hold exactly, hence the tolerance; the
        // eighths above 1.0 are exact and are compared with EXPECT_EQ.
        EXPECT_NEAR(t.gamma[i], 1.0 / 3 + i / 24.0, 1e-15) << i;
    }
    for (int i = 17; i <= 32; ++i) {
        EXPECT_EQ(t.gamma[i], 1.0 + (i - 16) / 8.0) << i;
    }
}

// The nearest index by a plain scan, with the bisection's one quirk: above
// log10(253) only 254 and 255 are candidates.
uint32_t NearestByScan(double v, const double* L)
{
    if (v > L[253]) {
        return v - L[254] >= L[255] - v ? 255 : 254;
    }
    // For v = 0 the first pair already matches with both distances 0, and the >= picks m = 1. The
    // same >= sends any exact tie to the upper index.
    for (uint32_t m = 1; m <= 253; ++m) {
        if (L[m - 1] <= v && v <= L[m]) {
            return v - L[m - 1] >= L[m] - v ? m : m - 1;
        }
    }
    // Reached when v is below the table or is NaN, for which each comparison above is false.
    return 1;
}

TEST(NearestLogIndex, FindsEveryTableEntry)
{
    const LogTables t;
    for (uint32_t i = 1; i < 256; ++i) {
        EXPECT_EQ(NearestLogIndex(t.log10[i], t.log10.data()), i);
    }
}

TEST(NearestLogIndex, AgreesWithAScanOverTheRange)
{
    const LogTables t;
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> anywhere(0.0, t.log10[255]);
    for (int n = 0; n < 200000; ++n) {
        const double v = anywhere(rng);
        ASSERT_EQ(NearestLogIndex(v, t.log10.data()), NearestByScan(v, t.log10.data())) << v;
    }
    // Exact midpoints between neighbours go up.
    for (uint32_t i = 2; i < 256; ++i) {
        // The computed midpoint may be rounded to either side, so the expected index comes from
        // the scan rather than being i.
        const double v = (t.log10[i - 1] + t.log10[i]) / 2;
        ASSERT_EQ(NearestLogIndex(v, t.log10.data()), NearestByScan(v, t.log10.data())) << i;
    }
}

TEST(NearestLogIndex, TiesGoUpAndTheTopTwoAreDecidedAlone)
{
    // A table like the real one (entries 0 and 1 equal) but with integer steps.
    std::array<double, 256> L;
    for (int i = 0; i < 256; ++i) {
        L[i] = i;
    }
    L[0] = 1;
    EXPECT_EQ(NearestLogIndex(10.5, L.data()), 11u);
    EXPECT_EQ(NearestLogIndex(10.49, L.data()), 10u);
    EXPECT_EQ(NearestLogIndex(127.5, L.data()), 128u);
    EXPECT_EQ(NearestLogIndex(252.9, L.data()), 253u);
    EXPECT_EQ(NearestLogIndex(253.2, L.data()), 254u);  // 253 is nearer
    EXPECT_EQ(NearestLogIndex(254.5, L.data()), 255u);
    EXPECT_EQ(NearestLogIndex(254.4, L.data()), 254u);
    EXPECT_EQ(NearestLogIndex(1.0, L.data()), 1u);
}

TEST(NearestLogIndex, EndsWithAnIndexInTheTableForAnyInput)
{
    const LogTables t;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double v;
        uint32_t index;
    } cases[] = {{-1e-300, 1}, {-1.0, 1},   {-inf, 1},  {nan, 1},   {-nan, 1},   {0.0, 1},
                 {-0.0, 1},    {5e-324, 1}, {3.0, 255}, {inf, 255}, {1e300, 255}};
    for (const auto& c : cases) {
        EXPECT_EQ(NearestLogIndex(c.v, t.log10.data()), c.index) << c.v;
    }
    // A table that does not rise still ends within the table.
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    std::array<double, 256> noise;
    for (int n = 0; n < 2000; ++n) {
        for (double& x : noise) {
            x = value(rng);
        }
        EXPECT_LT(NearestLogIndex(value(rng), noise.data()), 256u);
    }
}

// The tone table for gamma x: each entry the index nearest to
// log10(i) / x + (x - 1) log10(255) / x, as the formula reads.
std::array<uint8_t, 256> LiteralGammaLut(double x, const double* L)
{
    // This is the logarithm of 255 (i / 255)^(1 / x). For x = 2 and i = 1 it is half of
    // log10(255), the logarithm of 15.97, so the entry is 16.
    std::array<uint8_t, 256> lut{};
    for (uint32_t i = 1; i < 256; ++i) {
        double v = L[i] / x + (x - 1) * L[255] / x;
        // Below gamma 1 small entries go negative: x = 0.375 and i = 1 give about -4.01, which is
        // raised to 0 and yields index 1.
        v = std::min(std::max(v, 0.0), L[255]);
        lut[i] = static_cast<uint8_t>(NearestByScan(v, L));
    }
    return lut;
}

// Only for x other than 1.0: current starts there, and an equal gamma builds nothing. The zero
// fill supplies entry 0, which the builder does not write.
std::array<uint8_t, 256> GammaLut(double x, const LogTables& t)
{
    std::array<uint8_t, 256> lut;
    lut.fill(0);
    double current = 1.0;
    BuildGammaLut(x, t.log10.data(), lut.data(), &current);
    EXPECT_EQ(current, x);
    return lut;
}

TEST(GammaLut, BuildsTheCurveOfEachGammaValue)
{
    const LogTables t;
    for (uint32_t index = 0; index < 33; ++index) {
        const double x = t.gamma[index];
        if (x == 1.0) {
            continue;
        }
        EXPECT_EQ(GammaLut(x, t), LiteralGammaLut(x, t.log10.data())) << "gamma index " << index;
    }
}

TEST(GammaLut, KnownEntries)
{
    const LogTables t;
    const std::array<uint8_t, 256> two = GammaLut(2.0, t);
    EXPECT_EQ(two[1], 16);
    EXPECT_EQ(two[128], 181);
    EXPECT_EQ(two[255], 255);
    EXPECT_EQ(GammaLut(3.0, t)[1], 40);
    // 255 (254 / 255)^2 = 253.004, yet the upper step makes it 254.
    EXPECT_EQ(GammaLut(0.5, t)[254], 254);
    EXPECT_EQ(GammaLut(t.gamma[4], t)[254], 254);
    EXPECT_EQ(GammaLut(0.5, t)[0], 0);
    // Brightening above 1, darkening below.
    const std::array<uint8_t, 256> dark = GammaLut(0.375, t);
    for (int i = 2; i < 255; ++i) {
        EXPECT_GT(two[i], i);
        EXPECT_LT(dark[i], i);
    }
}

TEST(GammaLut, RebuildsOnlyForANewGamma)
{
    const LogTables t;
    std::array<uint8_t, 256> lut;
    lut.fill(9);
    double current = 1.0;
    // An equal gamma leaves the table as it is, here still full of 9, so a caller must start with
    // a table that already matches its current value.
    BuildGammaLut(1.0, t.log10.data(), lut.data(), &current);
    EXPECT_EQ(lut[100], 9);
    BuildGammaLut(0.375, t.log10.data(), lut.data(), &current);
    EXPECT_EQ(current, 0.375);
    EXPECT_EQ(lut[0], 9);  // entry 0 is never written
    EXPECT_NE(lut[100], 9);
    lut.fill(9);
    BuildGammaLut(0.375, t.log10.data(), lut.data(), &current);
    EXPECT_EQ(lut[100], 9);
    BuildGammaLut(1.0, t.log10.data(), lut.data(), &current);
    EXPECT_EQ(current, 1.0);
    EXPECT_EQ(lut[100], 100);  // gamma 1 rebuilt from another gamma is the identity
}

}  // namespace
