/*
 * Checks the stages that work in place on the finished RGB picture: border repair, shading
 * correction, the cross line and the white balance marker. Most tests build an expected picture
 * independently, by position-coded pixels, hand-worked values, direct drawing or the loops in the
 * reference namespace, and compare whole buffers so that stray writes show too. Shading has two
 * steps that must run in order: BuildShadingTables measures a frame and fills three planes of
 * corrections, one per byte of a pixel, and ApplyShading adds them to a picture. Frames too small
 * for a stage must come back unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "driver/pipeline/border_repair.h"
#include "driver/pipeline/frame_layout.h"
#include "driver/pipeline/overlays.h"
#include "driver/pipeline/shading.h"
#include "tests/pipeline/reference_stages.h"

namespace {

struct Format {
    uint32_t W;
    uint32_t H;
};

const Format kFormats[] = {{1280, 1024}, {1024, 768}, {800, 600}, {640, 480}};

// Three bytes per pixel and no padding between rows: 640 x 480 needs 921,600 bytes.
size_t RgbBytes(const Format& f)
{
    return 3 * static_cast<size_t>(f.W) * f.H;
}

std::string Describe(const Format& f)
{
    return std::to_string(f.W) + "x" + std::to_string(f.H);
}

// Points at the first of the pixel's three bytes, without a range check. At width 640, row 1 and
// column 2 give offset 3 x 642 = 1926.
uint8_t* Pixel(std::vector<uint8_t>& rgb, const Format& f, uint32_t row, uint32_t x)
{
    return rgb.data() + 3 * (static_cast<size_t>(row) * f.W + x);
}

// Frames smaller than a stage works on (its border rows and columns, the
// cross's room, the marker's square, the shading window) are left as they
// were, the shading tables too; the buffers are of the exact size.
TEST(RgbStagesTest, FramesTooSmallForAStageAreLeftUntouched)
{
    // The lambdas below capture nothing, which lets them convert to this plain function pointer.
    // Each gets the tables, though only the shading cases use them.
    struct Case {
        const char* stage;
        Format f;
        void (*run)(const Format& f, uint8_t* rgb, uint8_t* const table[3]);
    };
    // The sizes sit at or just under what a stage needs in one direction while the other is large
    // enough: 4 rows for border repair, 100 columns and rows for the marker, and 640 x 384 for the
    // shading window.
    const Case cases[] = {
        {"border repair, 3 rows",
         {8, 3},
         [](const Format& f, uint8_t* rgb, uint8_t* const*) { RepairBorders(f.W, f.H, rgb, 1, 0); }},
        {"border repair, 1 column",
         {1, 8},
         [](const Format& f, uint8_t* rgb, uint8_t* const*) { RepairBorders(f.W, f.H, rgb, 1, 0); }},
        {"cross line, 2 columns",
         {2, 8},
         [](const Format& f, uint8_t* rgb, uint8_t* const*) { DrawCrossLine(f.W, f.H, rgb, 0, 0, 1); }},
        {"cross line, 2 rows",
         {8, 2},
         [](const Format& f, uint8_t* rgb, uint8_t* const*) { DrawCrossLine(f.W, f.H, rgb, 0, 0, 1); }},
        {"marker, 99 columns",
         {99, 100},
         [](const Format& f, uint8_t* rgb, uint8_t* const*) { DrawWhiteBalanceMarker(f.W, f.H, rgb); }},
        {"marker, 99 rows",
         {100, 99},
         [](const Format& f, uint8_t* rgb, uint8_t* const*) { DrawWhiteBalanceMarker(f.W, f.H, rgb); }},
        {"shading, narrower than the window",
         {632, 480},
         [](const Format& f, uint8_t* rgb, uint8_t* const table[3]) { BuildShadingTables(rgb, f.W, f.H, table); }},
        {"shading, lower than the window",
         {640, 382},
         [](const Format& f, uint8_t* rgb, uint8_t* const table[3]) { BuildShadingTables(rgb, f.W, f.H, table); }},
    };
    constexpr uint8_t kFill = 0xA5;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + " " + Describe(c.f));
        std::vector<uint8_t> rgb = reference::RandomBytes(RgbBytes(c.f), 3);
        const std::vector<uint8_t> before = rgb;
        // One table byte per pixel for each of the three channels, with no spare room, so a write
        // past the frame would leave the allocation.
        std::vector<std::vector<uint8_t>> tables(3, std::vector<uint8_t>(size_t(c.f.W) * c.f.H, kFill));
        uint8_t* const table[3] = {tables[0].data(), tables[1].data(), tables[2].data()};
        c.run(c.f, rgb.data(), table);
        EXPECT_EQ(rgb, before);
        for (const std::vector<uint8_t>& t : tables) {
            EXPECT_EQ(std::count(t.begin(), t.end(), kFill), std::ptrdiff_t(t.size()));
        }
    }
}

// ---------------------------------------------------------------- border repair

// Every pixel holds its own index y x W + x in its three bytes, so after the
// repair each pixel names the pixel it was copied from.
std::vector<uint8_t> PositionFrame(const Format& f)
{
    // Three bytes are enough: the largest index, 1280 x 1024 - 1 = 1,310,719, is below 2^24. Index
    // 70,000 is stored as 112, 17, 1, lowest byte first.
    std::vector<uint8_t> rgb(RgbBytes(f));
    for (uint32_t i = 0; i < f.W * f.H; ++i) {
        rgb[3 * static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        rgb[3 * static_cast<size_t>(i) + 1] = static_cast<uint8_t>(i >> 8);
        rgb[3 * static_cast<size_t>(i) + 2] = static_cast<uint8_t>(i >> 16);
    }
    return rgb;
}

// Reverses PositionFrame: puts the three bytes back together into the index of the pixel they came
// from.
uint32_t SourceOf(std::vector<uint8_t>& rgb, const Format& f, uint32_t row, uint32_t x)
{
    const uint8_t* pixel = Pixel(rgb, f, row, x);
    return pixel[0] | (pixel[1] << 8) | (pixel[2] << 16);
}

// Column copies of every row, target and source pixel, counted from the
// right end of the row when negative (-1 is W - 1).
struct RepairCase {
    std::vector<uint8_t> videoModels;
    uint32_t n;
    // Columns not listed keep their own content; an empty list means that only rows are repaired.
    std::vector<std::pair<int, int>> columns;
};

TEST(BorderRepairTest, CopiesRowsThenColumnsByOrientation)
{
    // Models 1 and 3 copy column 1 to column 0 and mirror the last n columns about column W - 1 -
    // n; with n = 3 the axis is -4, so -3 takes -5 and -1 takes -7. Models 2 and 4 do the reverse:
    // the last column takes its neighbour, and the first n columns are mirrored about column n.
    // Other models leave the columns alone, and n = 0 leaves only the single edge copy.
    const RepairCase cases[] = {
        {{1, 3}, 3, {{0, 1}, {-3, -5}, {-2, -6}, {-1, -7}}},
        {{2, 4}, 3, {{-1, -2}, {2, 4}, {1, 5}, {0, 6}}},
        {{0, 5, 7, 255}, 3, {}},
        {{1}, 1, {{0, 1}, {-1, -3}}},
        {{4}, 5, {{-1, -2}, {4, 6}, {3, 7}, {2, 8}, {1, 9}, {0, 10}}},
        {{3}, 0, {{0, 1}}},
    };
    for (const Format& f : kFormats) {
        for (const RepairCase& c : cases) {
            auto column = [&f](int x) { return x < 0 ? f.W - static_cast<uint32_t>(-x) : static_cast<uint32_t>(x); };
            std::map<uint32_t, uint32_t> sources;
            for (auto [target, source] : c.columns) {
                sources[column(target)] = column(source);
            }
            for (uint8_t videoModel : c.videoModels) {
                SCOPED_TRACE(Describe(f) + " VideoModel " + std::to_string(videoModel) + " n " + std::to_string(c.n));
                std::vector<uint8_t> rgb = PositionFrame(f);
                RepairBorders(f.W, f.H, rgb.data(), videoModel, c.n);
                size_t wrong = 0;
                for (uint32_t y = 0; y < f.H; ++y) {
                    // The two outer rows at each end mirror the two next to them, whatever the
                    // model.
                    const uint32_t sourceRow = y == 0         ? 3
                                               : y == 1       ? 2
                                               : y == f.H - 1 ? f.H - 4
                                               : y == f.H - 2 ? f.H - 3
                                                              : y;
                    for (uint32_t x = 0; x < f.W; ++x) {
                        const auto found = sources.find(x);
                        const uint32_t sourceColumn = found == sources.end() ? x : found->second;
                        // Row and column sources combine at the corners: at width 640 with model
                        // 1, pixel (0, 0) must hold index 3 x 640 + 1 = 1921.
                        wrong += SourceOf(rgb, f, y, x) != sourceRow * f.W + sourceColumn ? 1 : 0;
                    }
                }
                EXPECT_EQ(wrong, 0u);
            }
        }
    }
}

// Mirror widths reaching past the middle of the row are limited to (W - 1) / 2.
TEST(BorderRepairTest, OversizedMirrorWidthStaysInsideTheRow)
{
    // At width 8 the limit is (8 - 1) / 2 = 3, so a width of 1000 must act like 3. With only four
    // rows the top and bottom copies use each other's rows, so the two results are compared with
    // each other and not with a table of sources.
    const Format f{8, 4};
    for (uint8_t videoModel : {1, 2}) {
        std::vector<uint8_t> limited = PositionFrame(f);
        RepairBorders(f.W, f.H, limited.data(), videoModel, 3);
        std::vector<uint8_t> oversized = PositionFrame(f);
        RepairBorders(f.W, f.H, oversized.data(), videoModel, 1000);
        EXPECT_TRUE(reference::SameBytes(limited, oversized, 3 * f.W));
    }
}

// ---------------------------------------------------------------- shading

struct ShadingPlanes {
    // Owns three planes large enough for the biggest frame. The fill value marks entries that a
    // stage has not written.
    explicit ShadingPlanes(uint8_t fill)
        : storage{std::vector<uint8_t>(kRawFrameBytes, fill), std::vector<uint8_t>(kRawFrameBytes, fill),
                  std::vector<uint8_t>(kRawFrameBytes, fill)}
    {}
    // The pointers are taken afresh on each call because a test may replace a storage vector,
    // which can move its data. The result stays valid only while this object lives and its vectors
    // are not replaced.
    uint8_t* const* tables()
    {
        pointers[0] = storage[0].data();
        pointers[1] = storage[1].data();
        pointers[2] = storage[2].data();
        return pointers;
    }
    std::vector<uint8_t> storage[3];
    uint8_t* pointers[3] = {};
};

TEST(ShadingTest, UniformFrameBuildsZeroTablesThatChangeNothing)
{
    for (const Format& f : kFormats) {
        SCOPED_TRACE(Describe(f));
        const std::vector<uint8_t> uniform(RgbBytes(f), 137);
        ShadingPlanes planes(0xEE);
        BuildShadingTables(uniform.data(), f.W, f.H, planes.tables());
        for (int k = 0; k < 3; ++k) {
            const size_t entries = static_cast<size_t>(f.W) * f.H;
            EXPECT_TRUE(reference::SameBytes(
                std::vector<uint8_t>(entries, 0),
                std::vector<uint8_t>(planes.storage[k].begin(), planes.storage[k].begin() + entries), f.W));
            // Entries past the frame are not the tables' business.
            EXPECT_EQ(planes.storage[k][entries], 0xEE);
        }
        // Corrections are added, so a table of zeros has to leave the picture byte for byte as it
        // was.
        std::vector<uint8_t> rgb = uniform;
        ApplyShading(rgb.data(), f.W, f.H, planes.tables());
        EXPECT_TRUE(reference::SameBytes(uniform, rgb, 3 * f.W));
    }
}

// Centre mean 100: the stored correction is the deficit rounded down to a
// multiple of 5, zero at or above the mean.
TEST(ShadingTest, StoresDeficitRoundedDownToMultipleOfFive)
{
    struct Case {
        uint8_t value;
        uint8_t correction;
    };
    // Worked from the mean of 100: 83 is 17 short and stores 15, 96 is 4 short and stores 0, 1 is
    // 99 short and stores 95. Values above the mean store 0 and do not wrap round.
    const Case cases[] = {{83, 15}, {96, 0}, {95, 5}, {100, 0}, {101, 0}, {255, 0}, {0, 100}, {1, 95}};
    const Format f{640, 480};
    std::vector<uint8_t> rgb(RgbBytes(f), 100);
    // Row 0 lies outside the reference window.
    for (size_t c = 0; c < std::size(cases); ++c) {
        // The three bytes of the pixel get the same value, and byte k must show up in table k, so
        // the same correction is expected in each plane.
        for (uint32_t k = 0; k < 3; ++k) {
            Pixel(rgb, f, 0, static_cast<uint32_t>(c))[k] = cases[c].value;
        }
    }
    ShadingPlanes planes(0xEE);
    BuildShadingTables(rgb.data(), f.W, f.H, planes.tables());
    for (size_t c = 0; c < std::size(cases); ++c) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(planes.storage[k][c], cases[c].correction) << "byte " << int{cases[c].value} << ", k " << k;
        }
    }
}

// Only the centre window sets the mean: 100 inside it and 0 around it gives
// mean 100 exactly, so every outside byte stores 100. A window off by one
// row or column would give a mean of 99 and store 95.
TEST(ShadingTest, MeanComesFromTheCentreWindow)
{
    struct Case {
        Format f;
        uint32_t firstRow, endRow, firstColumn, endColumn;
    };
    // The window is 640 x 384 and centred: at 1280 x 1024 it starts at column (1280 - 640) / 2 =
    // 320 and row (1024 - 384) / 2 = 320. At 640 x 480 it spans the full width, with 48 rows left
    // above and below.
    const Case cases[] = {
        {{1280, 1024}, 320, 704, 320, 960},
        {{1024, 768}, 192, 576, 192, 832},
        {{800, 600}, 108, 492, 80, 720},
        {{640, 480}, 48, 432, 0, 640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.f));
        std::vector<uint8_t> rgb(RgbBytes(c.f), 0);
        for (uint32_t y = c.firstRow; y < c.endRow; ++y) {
            for (uint32_t x = c.firstColumn; x < c.endColumn; ++x) {
                uint8_t* pixel = Pixel(rgb, c.f, y, x);
                pixel[0] = pixel[1] = pixel[2] = 100;
            }
        }
        ShadingPlanes planes(0xEE);
        BuildShadingTables(rgb.data(), c.f.W, c.f.H, planes.tables());
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(planes.storage[k][0], 100);
            // The window's first pixel equals the mean and needs no correction, while pixel 0 lies
            // outside it and is short by the full 100.
            EXPECT_EQ(planes.storage[k][static_cast<size_t>(c.firstRow) * c.f.W + c.firstColumn], 0);
        }
    }
}

TEST(ShadingTest, CorrectionSaturatesAt255)
{
    struct Case {
        uint8_t value, correction, result;
    };
    // The tables are filled by hand here, so corrections need not be multiples of 5. 250 + 15 =
    // 265 must stop at 255 and not wrap to 9.
    const Case cases[] = {{250, 15, 255}, {240, 15, 255}, {200, 15, 215}, {255, 0, 255},
                          {0, 255, 255},  {0, 0, 0},      {1, 254, 255}};
    // 17 pixels: one group of 16 and one left over.
    const Format f{17, 1};
    for (const Case& c : cases) {
        // The case visits each pixel in turn, so it meets every position in the group and the
        // leftover pixel; the others have correction 0 and must stay at 7.
        for (uint32_t x = 0; x < f.W; ++x) {
            SCOPED_TRACE(std::to_string(c.value) + " + " + std::to_string(c.correction));
            std::vector<uint8_t> rgb(RgbBytes(f), 7);
            ShadingPlanes planes(0);
            for (int k = 0; k < 3; ++k) {
                Pixel(rgb, f, 0, x)[k] = c.value;
                planes.storage[k][x] = c.correction;
            }
            ApplyShading(rgb.data(), f.W, f.H, planes.tables());
            for (uint32_t other = 0; other < f.W; ++other) {
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(Pixel(rgb, f, 0, other)[k], other == x ? c.result : 7);
                }
            }
        }
    }
}

TEST(ShadingTest, MatchesReferenceOnRandomFrames)
{
    uint32_t seed = 40;
    // The four sizes, and one whose pixel count leaves some over after the
    // vector path's groups of 32.
    const Format formats[] = {kFormats[0], kFormats[1], kFormats[2], kFormats[3], {641, 385}};
    for (const Format& f : formats) {
        SCOPED_TRACE(Describe(f));
        // Random bytes: the centre mean lies near 127, so deficits of every size occur.
        const std::vector<uint8_t> frame = reference::RandomBytes(RgbBytes(f), seed++);
        ShadingPlanes built(0xEE);
        // Both sets start with the same fill, so comparing whole planes also covers the entries
        // past the frame.
        ShadingPlanes expectedTables(0xEE);
        BuildShadingTables(frame.data(), f.W, f.H, built.tables());
        reference::BuildShadingTables(frame.data(), f.W, f.H, expectedTables.tables());
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(reference::SameBytes(expectedTables.storage[k], built.storage[k], f.W));
        }

        // Tables built from the frame itself could not saturate it, since a byte plus its
        // rounded-down deficit never exceeds the mean. Random corrections bring sums above 255 as
        // well.
        ShadingPlanes random(0);
        for (int k = 0; k < 3; ++k) {
            random.storage[k] = reference::RandomBytes(kRawFrameBytes, seed++);
        }
        std::vector<uint8_t> expected = frame;
        reference::ApplyShading(expected.data(), f.W, f.H, random.tables());
        std::vector<uint8_t> actual = frame;
        ApplyShading(actual.data(), f.W, f.H, random.tables());
        EXPECT_TRUE(reference::SameBytes(expected, actual, 3 * f.W));
    }
}

// ---------------------------------------------------------------- overlays

struct CrossCase {
    Format f;
    // crossX sets the row, counted from the bottom as H - crossX, and crossY sets the column. A
    // crossMid of 1 overrides both with H / 2 and W / 2. The values are read as signed, then the
    // row is limited to 1...H - 2 and the column to 1...W - 2. For H = 1024, crossX = 24 gives row
    // 1000, while crossX = 0 gives 1024 and ends at 1022.
    uint32_t crossX, crossY, crossMid;
    uint32_t row, column;  // where the lines land after the clamps
    bool wide, high;       // second column, second row
};

TEST(OverlayTest, CrossLinePositionClampsAndThickness)
{
    const CrossCase cases[] = {
        {{1280, 1024}, 0, 0, 0, 1022, 1, true, true},        // row H, column 0
        {{1280, 1024}, 2000, 5000, 0, 1, 1278, true, true},  // negative row; far column
        {{1280, 1024}, 7, 9, 1, 512, 640, true, true},       // centre wins
        {{1280, 1024}, 24, 100, 0, 1000, 100, true, true},
        {{1024, 768}, 0, 0, 1, 384, 512, false, false},
        {{1024, 768}, 768, 1023, 0, 1, 1022, false, false},
        {{800, 600}, 100, 300, 0, 500, 300, false, false},
        {{640, 480}, 0xFFFFFFFFu, 0x80000000u, 0, 478, 1, false, false},  // -1 and INT_MIN
        {{640, 480}, 0x80000000u, 0x7FFFFFFFu, 0, 1, 638, false, false},  // H - INT_MIN wraps
    };
    for (const CrossCase& c : cases) {
        const Format& f = c.f;
        SCOPED_TRACE(Describe(f) + " CrossX " + std::to_string(c.crossX) + " CrossY " + std::to_string(c.crossY) +
                     " CrossMid " + std::to_string(c.crossMid));
        // Random content under the lines makes a stray write anywhere in the picture very likely
        // to show.
        const std::vector<uint8_t> before = reference::RandomBytes(RgbBytes(f), 9);
        std::vector<uint8_t> expected = before;
        // The vertical line stops one row short of the bottom: its last row is H - 2.
        for (uint32_t y = 0; y + 1 < f.H; ++y) {
            for (uint32_t x = c.column; x <= c.column + (c.wide ? 1 : 0); ++x) {
                uint8_t* pixel = Pixel(expected, f, y, x);
                pixel[0] = 0;
                pixel[1] = 0;
                pixel[2] = 255;
            }
        }
        // The second row or column lies after the first, and the clamp to H - 2 or W - 2 keeps it
        // inside the picture: a row of 1022 at height 1024 also draws row 1023.
        for (uint32_t y = c.row; y <= c.row + (c.high ? 1 : 0); ++y) {
            // The horizontal line leaves out the last two columns, so it ends at W - 3.
            for (uint32_t x = 0; x + 2 < f.W; ++x) {
                uint8_t* pixel = Pixel(expected, f, y, x);
                pixel[0] = 0;
                pixel[1] = 0;
                pixel[2] = 255;
            }
        }
        std::vector<uint8_t> rgb = before;
        DrawCrossLine(f.W, f.H, rgb.data(), c.crossX, c.crossY, c.crossMid);
        EXPECT_TRUE(reference::SameBytes(expected, rgb, 3 * f.W));
    }
}

// The sum wraps and does not saturate: 200 + 100 = 300 leaves 44, 156 + 100 = 256 leaves 0, and 10
// simply becomes 110.
TEST(OverlayTest, WhiteBalanceMarkerAddsHundredModulo256InItsSquare)
{
    for (const Format& f : kFormats) {
        SCOPED_TRACE(Describe(f));
        std::vector<uint8_t> rgb = reference::RandomBytes(RgbBytes(f), 11);
        uint8_t* sample = Pixel(rgb, f, f.H - 80, f.W - 80);
        sample[0] = 200;
        sample[1] = 10;
        sample[2] = 156;
        // Taken after the sample pixel is set, so the comparison over the whole frame expects the
        // marked sample too.
        const std::vector<uint8_t> before = rgb;
        DrawWhiteBalanceMarker(f.W, f.H, rgb.data());

        const uint8_t* marked = Pixel(rgb, f, f.H - 80, f.W - 80);
        EXPECT_EQ(marked[0], 44);
        EXPECT_EQ(marked[1], 110);
        EXPECT_EQ(marked[2], 0);
        size_t wrong = 0;
        for (uint32_t y = 0; y < f.H; ++y) {
            for (uint32_t x = 0; x < f.W; ++x) {
                // The square is 40 x 40 pixels; at 640 x 480 it covers rows 380 to 419 and columns
                // 540 to 579. Its start at 100 from each far edge is why smaller frames are
                // refused.
                const bool inside = y >= f.H - 100 && y <= f.H - 61 && x >= f.W - 100 && x <= f.W - 61;
                for (int k = 0; k < 3; ++k) {
                    const size_t i = 3 * (static_cast<size_t>(y) * f.W + x) + k;
                    // The cast brings the expected sum back to eight bits; without it the int 300
                    // would be compared with the stored 44.
                    wrong += rgb[i] != static_cast<uint8_t>(before[i] + (inside ? 100 : 0)) ? 1 : 0;
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
