/*
 * Tests the steps that change levels in a raw frame: tables per channel, a tone table, a colour
 * boost on 2 x 2 cells and a contrast stretch with an optional green boost. Small cases fix the
 * arithmetic with numbers worked out by hand, and larger ones compare the driver functions byte
 * for byte with the plain loops in raw_reference. Later tests check that combined passes, such as
 * the folded tables and AdjustRawFrame, give what the separate stages give in sequence. The stages
 * do not commute, so the expected frames are built in a fixed order: tables, gains, cell boost,
 * contrast.
 */
#include "driver/pipeline/color_tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "driver/pipeline/frame_layout.h"
#include "driver/pipeline/white_balance.h"
#include "tests/pipeline/reference_raw_stages.h"

namespace {

using raw_reference::kFormats;
using raw_reference::RandomRawFrame;

// ---- Tone table -----------------------------------------------------------------

std::array<uint8_t, 256> InvertingTable()
{
    // No level maps to itself (127 becomes 128), so a table applied by mistake changes every
    // pixel.
    std::array<uint8_t, 256> table;
    for (int i = 0; i < 256; ++i) {
        table[i] = static_cast<uint8_t>(255 - i);
    }
    return table;
}

TEST(ToneTable, GammaOneLeavesTheFrameWhateverTheTable)
{
    const std::array<uint8_t, 256> table = InvertingTable();
    std::vector<uint8_t> raw = RandomRawFrame(1);
    const std::vector<uint8_t> before = raw;
    ApplyToneTable(1.0, 1280, 1024, raw.data(), table.data());
    EXPECT_EQ(raw, before);
}

// The work item folds the tone table into the channel tables and makes one
// pass; it must give what the two plain passes give, whatever the tables
// and the gamma (a table near the identity catches a shortcut taken too soon).
TEST(FoldedToneTable, OnePassGivesTheChannelTablesThenTheToneTable)
{
    std::array<uint8_t, 256> identity;
    for (int i = 0; i < 256; ++i) {
        identity[i] = static_cast<uint8_t>(i);
    }
    std::array<uint8_t, 256> nearIdentity = identity;
    // Differs from the identity in its last entry only, so a check that stops before entry 255
    // would take it for the identity.
    nearIdentity[255] = 0;
    const std::vector<uint8_t> random = RandomRawFrame(77);
    struct Channels {
        const char* name;
        const uint8_t* red;
        const uint8_t* green;
        const uint8_t* blue;
    };
    // The random tables are 256-byte slices of one random frame. They do not overlap with each
    // other or with the tone slice at 1024.
    const Channels channelCases[] = {{"identity", identity.data(), identity.data(), identity.data()},
                                     {"blue near identity", identity.data(), identity.data(), nearIdentity.data()},
                                     {"random", &random[0], &random[256], &random[512]}};
    struct Tone {
        double gamma;
        const uint8_t* table;
    };
    const std::array<uint8_t, 256> inverting = InvertingTable();
    // With gamma 1.0 the inverting table must have no effect, so folding has to leave the channel
    // tables alone. The other two gammas have to bring their table in.
    const Tone toneCases[] = {{1.0, inverting.data()}, {1.5, &random[1024]}, {0.75, nearIdentity.data()}};
    // 18 x 6 is a small frame whose width is not a multiple of 4, 8 or 16.
    const raw_reference::FrameSize sizes[] = {kFormats[0], kFormats[3], {18, 6}};

    uint32_t seed = 300;
    for (const Channels& c : channelCases) {
        for (const Tone& t : toneCases) {
            for (const auto& f : sizes) {
                std::vector<uint8_t> raw = RandomRawFrame(seed++);
                std::vector<uint8_t> expected = raw;
                // The order matters: a pixel goes through its channel table first, and the result
                // is then the index into the tone table.
                raw_reference::ApplyChannelTables(f.W, f.H, expected.data(), c.red, c.green, c.blue);
                raw_reference::ApplyToneTable(t.gamma, f.W, f.H, expected.data(), t.table);

                // FoldToneTable changes the tables it is given, so each round works on copies and
                // the shared cases stay as they were.
                std::array<uint8_t, 256> red, green, blue;
                std::copy_n(c.red, 256, red.begin());
                std::copy_n(c.green, 256, green.begin());
                std::copy_n(c.blue, 256, blue.begin());
                FoldToneTable(t.gamma, t.table, red.data(), green.data(), blue.data());
                ApplyChannelTables(f.W, f.H, raw.data(), red.data(), green.data(), blue.data());
                EXPECT_TRUE(raw == expected) << c.name << " tables, gamma " << t.gamma << ", " << f.W << "x" << f.H;
            }
        }
    }
}

TEST(ToneTable, AnyOtherGammaMapsEveryPixelOfTheFrame)
{
    const std::array<uint8_t, 256> table = InvertingTable();
    uint32_t seed = 2;
    // The two middle values are the doubles right next to 1.0. They show that only exactly 1.0
    // skips the pass, with no tolerance around it.
    for (const double gamma : {0.375, 0.9999999999999999, 1.0000000000000002, 3.0}) {
        for (const auto& f : kFormats) {
            std::vector<uint8_t> raw = RandomRawFrame(seed++);
            std::vector<uint8_t> expected = raw;
            raw_reference::ApplyToneTable(gamma, f.W, f.H, expected.data(), table.data());
            ApplyToneTable(gamma, f.W, f.H, raw.data(), table.data());
            EXPECT_EQ(raw, expected) << gamma << " " << f.W << "x" << f.H;
        }
    }
}

// ---- Cell boost -------------------------------------------------------------------

struct Cell {
    // Plain int members let the cases be written without casts and make the failure message print
    // numbers.
    int a, g1, g2, b;  // red, the greens right of and below it, blue
};

struct BoostCase {
    Cell in;
    Cell out;
};

class CellBoost : public testing::TestWithParam<BoostCase> {};

// Every cell of the frame holds the case, so it is seen at every position of
// a row, vector groups and row ends alike.
TEST_P(CellBoost, BoostsEveryCellAwayFromTheBorder)
{
    const BoostCase& c = GetParam();
    // The frame has 40 x 6 cells, of which the 38 x 4 inner ones are processed.
    constexpr uint32_t W = 80, H = 12;
    // The 9 fills the buffer past the frame and is checked at the end.
    std::vector<uint8_t> raw(kRawFrameBytes, 9);
    for (uint32_t y = 0; y < H; y += 2) {
        for (uint32_t x = 0; x < W; x += 2) {
            raw[y * W + x] = static_cast<uint8_t>(c.in.a);
            raw[y * W + x + 1] = static_cast<uint8_t>(c.in.g1);
            raw[(y + 1) * W + x] = static_cast<uint8_t>(c.in.g2);
            raw[(y + 1) * W + x + 1] = static_cast<uint8_t>(c.in.b);
        }
    }
    BoostCells(W, H, raw.data());
    for (uint32_t y = 0; y < H; y += 2) {
        for (uint32_t x = 0; x < W; x += 2) {
            const bool border = y == 0 || x == 0 || y + 2 == H || x + 2 == W;
            // Border cells must keep even their two separate greens, which an inner cell would
            // have replaced by their mean.
            const Cell& expected = border ? c.in : c.out;
            const Cell actual{raw[y * W + x], raw[y * W + x + 1], raw[(y + 1) * W + x], raw[(y + 1) * W + x + 1]};
            ASSERT_TRUE(actual.a == expected.a && actual.g1 == expected.g1 && actual.g2 == expected.g2 &&
                        actual.b == expected.b)
                << "cell " << x << "," << y << ": " << actual.a << " " << actual.g1 << " " << actual.g2 << " "
                << actual.b;
        }
    }
    // The first byte after the frame must not be touched, even if a wide write covers the last
    // cells.
    EXPECT_EQ(raw[W * H], 9);
}

// In these cases the smallest colour of a cell, after the greens are averaged, comes out
// unchanged, and larger ones grow up to a limit of 255. Grey cells therefore stay as they are.
// Greens of 99 and 102 become 201 / 2 = 100; greens of 255 and 254 average to 254 first and are
// then raised to 255.
INSTANTIATE_TEST_SUITE_P(Examples, CellBoost,
                         testing::Values(BoostCase{{200, 100, 100, 50}, {255, 120, 120, 50}},
                                         BoostCase{{100, 150, 150, 50}, {113, 186, 186, 50}},
                                         // Blue over green over red lifts green by the gap to blue.
                                         BoostCase{{50, 100, 100, 200}, {50, 137, 137, 255}},
                                         BoostCase{{120, 60, 60, 180}, {141, 60, 60, 232}},
                                         BoostCase{{100, 100, 100, 100}, {100, 100, 100, 100}},
                                         // The greens become their truncated mean.
                                         BoostCase{{100, 99, 102, 100}, {100, 100, 100, 100}},
                                         BoostCase{{200, 101, 100, 100}, {255, 100, 100, 100}},
                                         BoostCase{{0, 0, 0, 0}, {0, 0, 0, 0}},
                                         BoostCase{{255, 255, 255, 255}, {255, 255, 255, 255}},
                                         BoostCase{{255, 0, 0, 0}, {255, 0, 0, 0}},
                                         BoostCase{{0, 255, 254, 0}, {0, 255, 255, 0}}));

TEST(CellBoostReference, MatchesTheReferenceLoopOnRandomFrames)
{
    uint32_t seed = 10;
    for (const auto& f : kFormats) {
        // Narrow value ranges make ties common.
        for (const uint8_t maxValue : {uint8_t{255}, uint8_t{3}, uint8_t{12}}) {
            // The limit keeps every value in 0 to maxValue, so with 3 many cells have two or three
            // equal colours and take the branches for ties.
            std::vector<uint8_t> raw = RandomRawFrame(seed++, maxValue);
            std::vector<uint8_t> expected = raw;
            raw_reference::BoostCells(f.W, f.H, expected.data());
            BoostCells(f.W, f.H, raw.data());
            EXPECT_EQ(raw, expected) << f.W << "x" << f.H << " values 0..." << int{maxValue};
        }
    }
}

// Every (red, green, blue) with the two greens equal, and every green pair
// for a few red and blue values.
TEST(CellBoostReference, MatchesTheReferenceLoopOnEveryCellValue)
{
    // Packing many cells into each frame keeps the run short: 256^3 + 4 * 256^2 = 17039360 cells
    // fit into 53 frames, the last one only partly filled.
    constexpr uint32_t W = 1280, H = 1024;
    std::vector<uint8_t> raw(kRawFrameBytes);
    uint32_t cell = 0;
    auto flush = [&] {
        // The copy is taken before either pass, so both start from the same cells. Cells left over
        // from an earlier frame do no harm, because they are the same on both sides.
        std::vector<uint8_t> expected = raw;
        raw_reference::BoostCells(W, H, expected.data());
        BoostCells(W, H, raw.data());
        ASSERT_EQ(raw, expected);
        cell = 0;
    };
    auto put = [&](int a, int g1, int g2, int b) {
        // Processed cells only: 638 per row pair, 510 row pairs.
        const uint32_t x = 2 + 2 * (cell % 638), y = 2 + 2 * (cell / 638);
        raw[y * W + x] = static_cast<uint8_t>(a);
        raw[y * W + x + 1] = static_cast<uint8_t>(g1);
        raw[(y + 1) * W + x] = static_cast<uint8_t>(g2);
        raw[(y + 1) * W + x + 1] = static_cast<uint8_t>(b);
        if (++cell == 638 * 510) {
            flush();
        }
    };
    for (int a = 0; a < 256; ++a) {
        for (int g = 0; g < 256; ++g) {
            for (int b = 0; b < 256; ++b) {
                put(a, g, g, b);
            }
        }
    }
    // Unequal greens are tried with only four red levels, each with blue at 255 - a, because all
    // combinations of four bytes would be far too many.
    for (const int a : {0, 17, 128, 255}) {
        for (int g1 = 0; g1 < 256; ++g1) {
            for (int g2 = 0; g2 < 256; ++g2) {
                put(a, g1, g2, 255 - a);
            }
        }
    }
    // Compares the last, partly filled frame, which never reached the count that triggers a flush.
    flush();
}

// ---- Contrast ---------------------------------------------------------------------

// Runs the pass without boost on a 64 x 16 frame of one level, checks that
// the processed rows (2 ... H - 3) came out uniform and the others unchanged
// in value, and returns the output of a processed pixel and of row 0.
struct ContrastResult {
    // Taken from row 5, which is inside the processed rows.
    int processed;
    // Taken from row 0, which the pass must leave at its input level.
    int untouched;
};

ContrastResult ContrastOfLevel(uint8_t level, uint8_t contrast)
{
    constexpr uint32_t W = 64, H = 16;
    std::vector<uint8_t> raw(kRawFrameBytes, level);
    std::vector<uint8_t> scratch(kRawFrameBytes);
    ApplyContrast(W, H, raw.data(), scratch.data(), contrast, false);
    for (uint32_t y = 0; y < H; ++y) {
        // Written as y + 2 < H so that nothing is subtracted from an unsigned height. For H = 16
        // the rows are 2 to 13.
        const bool processed = y >= 2 && y + 2 < H;
        for (uint32_t x = 0; x < W; ++x) {
            // Each pixel is compared with the first one of its group, so a row end handled
            // differently from the middle shows up with its position.
            EXPECT_EQ(raw[y * W + x], raw[(processed ? 2 : 0) * W]) << "row " << y << " column " << x;
        }
    }
    // The byte just after the frame has to keep its value.
    EXPECT_EQ(raw[W * H], level);
    return {raw[5 * W], raw[0]};
}

// The result is 128 + floor((level - 128) * contrast / 16), limited to 0 to 255. Level 100 at
// contrast 32 gives 128 - 56 = 72. Level 127 at 255 gives -255 / 16, rounded down to -16, so 112,
// while 129 gives 143. A contrast of 16 changes nothing and a contrast of 0 sends everything to
// 128.
TEST(Contrast, StretchesAbout128ByContrastOver16)
{
    const struct {
        uint8_t level, contrast;
        int out;
    } cases[] = {
        {100, 32, 72},   {200, 32, 255}, {60, 32, 0},    {128, 32, 128},  {164, 32, 200},
        {100, 16, 100},  {0, 16, 0},     {255, 16, 255}, {200, 8, 164},   {0, 8, 64},
        {255, 8, 191},   {77, 0, 128},   {255, 0, 128},  {128, 255, 128}, {127, 255, 112},
        {129, 255, 143}, {255, 17, 255}, {0, 17, 0},     {15, 17, 7},     {33, 1, 122},
    };
    for (const auto& c : cases) {
        const ContrastResult r = ContrastOfLevel(c.level, c.contrast);
        EXPECT_EQ(r.processed, c.out) << "level " << int{c.level} << " contrast " << int{c.contrast};
        EXPECT_EQ(r.untouched, c.level);
    }
}

// Output of the pixel at (row, column), value `centre` in a frame of `around`.
int BoostedGreenOutput(uint32_t row, uint32_t column, uint8_t centre, uint8_t around, uint8_t contrast)
{
    constexpr uint32_t W = 64, H = 16;
    std::vector<uint8_t> raw(kRawFrameBytes, around);
    std::vector<uint8_t> scratch(kRawFrameBytes);
    // Only this pixel differs from the rest, so the mean of its four neighbours is simply the
    // value of around.
    raw[row * W + column] = centre;
    ApplyContrast(W, H, raw.data(), scratch.data(), contrast, true);
    return raw[row * W + column];
}

TEST(ContrastGreenBoost, SubtractsTheNeighbourMeanFromTwiceTheGreen)
{
    // Green sites: odd columns of even rows, even columns of odd rows.
    for (const auto& site : {std::array<uint32_t, 2>{6, 21}, {7, 30}}) {
        // At contrast 16 the stretch is neutral and the boost shows directly: 2 * 100 - 50 = 150.
        EXPECT_EQ(BoostedGreenOutput(site[0], site[1], 100, 50, 16), 150);
        // 2 * 0 - 255 is negative and ends at 0.
        EXPECT_EQ(BoostedGreenOutput(site[0], site[1], 0, 255, 16), 0);
        // The negative value must go into the contrast step without being limited first; a boosted
        // green held at 0 would give 120 here.
        EXPECT_EQ(BoostedGreenOutput(site[0], site[1], 0, 255, 1), 104);  // floor(-255 / 16) + 120
        EXPECT_EQ(BoostedGreenOutput(site[0], site[1], 200, 10, 16), 255);
    }
    // Red and blue sites are not boosted.
    EXPECT_EQ(BoostedGreenOutput(6, 20, 100, 50, 16), 100);
    EXPECT_EQ(BoostedGreenOutput(7, 21, 100, 50, 16), 100);
}

// The neighbours are found by linear index, so the pixel before column 0 is the last one of the
// row above and the pixel after column W - 1 is the first one of the row below.
TEST(ContrastGreenBoost, RowEndsTakeTheirOuterNeighbourFromTheAdjacentRow)
{
    constexpr uint32_t W = 64, H = 16;
    std::vector<uint8_t> scratch(kRawFrameBytes);
    // (5, 0) is green; its left neighbour is (4, W - 1).
    std::vector<uint8_t> raw(kRawFrameBytes, 50);
    raw[5 * W] = 100;
    raw[4 * W + W - 1] = 250;
    ApplyContrast(W, H, raw.data(), scratch.data(), 16, true);
    // The expected value is 200 - 400 / 4 = 100. The pixel at (4, W - 1) is green too and its own
    // result is 255, so reading it after it was changed would give 200 - 405 / 4 = 99. The mean
    // has to use the input levels.
    EXPECT_EQ(raw[5 * W], 200 - (250 + 3 * 50) / 4);
    // (4, W - 1) is green; its right neighbour is (5, 0).
    raw.assign(kRawFrameBytes, 50);
    raw[4 * W + W - 1] = 100;
    raw[5 * W] = 250;
    ApplyContrast(W, H, raw.data(), scratch.data(), 16, true);
    // Here the outer neighbour lies in the row below. Taking a neighbour from the same row instead
    // would give 200 - 50 = 150.
    EXPECT_EQ(raw[4 * W + W - 1], 200 - (250 + 3 * 50) / 4);
}

TEST(ContrastReference, MatchesTheReferenceLoopOnRandomFrames)
{
    uint32_t seed = 50;
    for (const auto& f : kFormats) {
        // The pass needs only two rows of scratch.
        std::vector<uint8_t> scratch(2 * f.W);
        // 15, 16 and 17 surround the neutral contrast, where a shortcut would apply, and 0 and 255
        // are the ends of the range.
        for (const uint8_t contrast : {0, 1, 8, 15, 16, 17, 32, 100, 255}) {
            for (const bool greenBoost : {false, true}) {
                std::vector<uint8_t> raw = RandomRawFrame(seed++);
                std::vector<uint8_t> expected = raw;
                raw_reference::ApplyContrast(f.W, f.H, expected.data(), contrast, greenBoost);
                ApplyContrast(f.W, f.H, raw.data(), scratch.data(), contrast, greenBoost);
                EXPECT_EQ(raw, expected) << f.W << "x" << f.H << " contrast " << int{contrast}
                                         << (greenBoost ? " green boost" : "");
            }
        }
    }
}

// The work item runs the raw-frame stages from the tables on a band of rows
// at a time; every switch combination must give what the plain stages give
// one after the other over the whole frame, also on frames whose height is
// no multiple of the band and whose width leaves a partial vector.
TEST(BandedRawStages, GiveWhatTheStagesGiveOneAfterTheOther)
{
    // Bands are hard to get right at their edges: with green boost, the contrast of a band's last
    // row needs the row below after the tables, gains and cell boost, but before its own contrast.
    // A band pass that reads that row too early or too late gives a different frame.
    std::array<uint8_t, 256> identity;
    for (int i = 0; i < 256; ++i) {
        identity[i] = static_cast<uint8_t>(i);
    }
    const std::vector<uint8_t> random = RandomRawFrame(123);
    const std::vector<uint8_t> gainBytes = RandomRawFrame(124);
    // One signed gain per map entry, each filled from one byte of the random frame, which must
    // therefore be at least kGainMapEntries long.
    std::vector<int16_t> gains(kGainMapEntries);
    for (size_t k = 0; k < gains.size(); ++k) {
        // Mostly near 1.0 (64), some far off and negative.
        gains[k] = static_cast<int16_t>(k % 7 == 0 ? int(gainBytes[k]) * 4 - 300 : 40 + gainBytes[k] / 4);
    }
    // The third size is two full bands and two rows more. In the 8 x 4 frame every cell is a
    // border cell and no row qualifies for contrast, so only the tables and the gains can change
    // it.
    const raw_reference::FrameSize sizes[] = {kFormats[3], {24, 6}, {40, 2 * kRawBandRows + 2}, {8, 4}};
    uint32_t seed = 500;
    for (const auto& f : sizes) {
        // Two rows are all the scratch space the band pass gets, the same as ApplyContrast.
        std::vector<uint8_t> scratch(2 * f.W);
        // Identity tables are included because a pass that skips the lookup for them must still
        // run the later stages.
        for (const bool identityTables : {true, false}) {
            const uint8_t* red = identityTables ? identity.data() : &random[0];
            const uint8_t* green = identityTables ? identity.data() : &random[256];
            const uint8_t* blue = identityTables ? identity.data() : &random[512];
            for (const bool withGains : {false, true}) {
                for (const uint8_t contrast : {16, 24}) {
                    for (const uint32_t type : {0u, 1u, 2u}) {
                        std::vector<uint8_t> raw = RandomRawFrame(seed++);
                        std::vector<uint8_t> expected = raw;
                        raw_reference::ApplyChannelTables(f.W, f.H, expected.data(), red, green, blue);
                        if (withGains) {
                            raw_reference::ApplyGainMap(f.W, f.H, expected.data(), gains.data());
                        }
                        // Type 2 boosts the cells before the contrast and type 1 boosts the greens
                        // inside it, so the two are never combined.
                        if (type == 2) {
                            raw_reference::BoostCells(f.W, f.H, expected.data());
                        }
                        raw_reference::ApplyContrast(f.W, f.H, expected.data(), contrast, type == 1);

                        // A null gain pointer stands for no gain map, which matches leaving out
                        // ApplyGainMap above.
                        AdjustRawFrame(f.W, f.H, raw.data(), scratch.data(), red, green, blue,
                                       withGains ? gains.data() : nullptr, contrast, type);
                        EXPECT_TRUE(raw == expected)
                            << f.W << "x" << f.H << (identityTables ? " identity" : " random") << " tables"
                            << (withGains ? ", gains" : "") << ", contrast " << int{contrast} << ", type " << type;
                    }
                }
            }
        }
    }
}

// Types 3 and 0xFFFFFFFF must act like type 0: contrast without either boost.
TEST(ColorAndContrast, TypeChoosesBoostThenContrast)
{
    const struct {
        uint32_t type;
        bool cells, greens;
    } cases[] = {{0, false, false}, {1, false, true}, {2, true, false}, {3, false, false}, {0xFFFFFFFF, false, false}};
    std::vector<uint8_t> scratch(kRawFrameBytes);
    uint32_t seed = 90;
    for (const auto& c : cases) {
        // 16 leaves levels alone, so the effect of the boost is seen by itself; 24 stretches by
        // 1.5 and shows that the boost comes first.
        for (const uint8_t contrast : {16, 24}) {
            std::vector<uint8_t> raw = RandomRawFrame(seed++);
            std::vector<uint8_t> expected = raw;
            if (c.cells) {
                raw_reference::BoostCells(800, 600, expected.data());
            }
            raw_reference::ApplyContrast(800, 600, expected.data(), contrast, c.greens);
            AdjustColorAndContrast(800, 600, raw.data(), scratch.data(), contrast, c.type);
            EXPECT_EQ(raw, expected) << "type " << c.type << " contrast " << int{contrast};
        }
    }
}

}  // namespace
