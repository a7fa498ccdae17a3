/*
 * Tests how defective sensor pixels are found in a raw frame and how listed pixels are replaced
 * from their neighbours. The detection half builds frames whose result can be worked out by hand
 * and checks the threshold, the scanned area, the order and the list limit. The correction half
 * passes sensor coordinates with a window offset and checks which frame pixel changes and to what
 * mean. A fixture with guard zones covers both ends of the buffer, and a last test compares long
 * random lists with the plain loop in raw_reference. Correction works in place, so the order of
 * the list is part of the expected result.
 */
#include "driver/pipeline/bad_pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "tests/pipeline/reference_raw_stages.h"

namespace {

using raw_reference::kFormats;
using raw_reference::RandomRawFrame;

// std::pair already has the equality and printing that the googletest macros use, so BadPixelEntry
// needs neither here.
std::pair<int, int> XY(const BadPixelEntry& e)
{
    return {e.x, e.y};
}

std::vector<std::pair<int, int>> XYs(const BadPixelEntry* list, uint32_t count)
{
    std::vector<std::pair<int, int>> xys;
    for (uint32_t i = 0; i < count; ++i) {
        xys.push_back(XY(list[i]));
    }
    return xys;
}

// ---- Detection -------------------------------------------------------------

struct DetectionCase {
    // Used as the suffix of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    int background;  // every other pixel
    // The pixel under test, which is the only one that may end up in the list.
    int centre;
    int left, right, up, down;  // the four same-colour neighbours
    bool listed;
};

class BadPixelDetection : public testing::TestWithParam<DetectionCase> {};

// The centre is compared with the mean of left and right and with the mean of up and down. It is
// listed only if it is at least 20 away from both, above or below.
TEST_P(BadPixelDetection, ListsOnlyPixelsFarFromBothMeans)
{
    const DetectionCase& c = GetParam();
    constexpr uint32_t W = 64, H = 32, X = 20, Y = 11;
    std::vector<uint8_t> raw(kRawFrameBytes, static_cast<uint8_t>(c.background));
    auto at = [&](uint32_t x, uint32_t y) -> uint8_t& { return raw[y * W + x]; };
    at(X, Y) = static_cast<uint8_t>(c.centre);
    // Neighbours are two pixels away because the mosaic repeats every two columns and rows; the
    // adjacent pixels have another colour.
    at(X - 2, Y) = static_cast<uint8_t>(c.left);
    at(X + 2, Y) = static_cast<uint8_t>(c.right);
    at(X, Y - 2) = static_cast<uint8_t>(c.up);
    at(X, Y + 2) = static_cast<uint8_t>(c.down);

    std::vector<BadPixelEntry> list(kMaxBadPixels);
    const uint32_t count = DetectBadPixels(W, H, raw.data(), list.data());
    if (c.listed) {
        // Exactly one entry also shows that the neighbours are not blamed for the outlier. In
        // Above20 the pixel at (18, 11) sees 100 and 120, a mean of 110, and is only 10 away from
        // it.
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(list[0].x, X);
        EXPECT_EQ(list[0].y, Y);
    } else {
        EXPECT_EQ(count, 0u);
    }
}

// The cases sit on both sides of the limit. OnlyHorizontal is 20 away from the horizontal mean but
// 120 - 101 = 19 from the vertical one, so one direction alone is not enough. MeanJustTooClose has
// a mean of 11 and a difference of 19.
INSTANTIATE_TEST_SUITE_P(Thresholds, BadPixelDetection,
                         testing::Values(DetectionCase{"Above20", 100, 120, 100, 100, 100, 100, true},
                                         DetectionCase{"Above19", 100, 119, 100, 100, 100, 100, false},
                                         DetectionCase{"Below20", 100, 80, 100, 100, 100, 100, true},
                                         DetectionCase{"Below19", 100, 81, 100, 100, 100, 100, false},
                                         DetectionCase{"OnlyHorizontal", 100, 120, 100, 100, 101, 101, false},
                                         DetectionCase{"OnlyVertical", 100, 120, 101, 101, 100, 100, false},
                                         // (10 + 11) / 2 truncates to 10: a difference of 20, not 19.5.
                                         DetectionCase{"TruncatedMean", 10, 30, 10, 11, 10, 10, true},
                                         DetectionCase{"TruncatedMeanVertical", 10, 30, 10, 10, 11, 10, true},
                                         DetectionCase{"MeanJustTooClose", 10, 30, 11, 11, 10, 10, false}),
                         [](const testing::TestParamInfo<DetectionCase>& info) { return info.param.name; });

// Every same-colour neighbour differs by 200: every examined pixel is a
// candidate, so the list shows exactly which pixels are examined and in what
// order.
std::vector<uint8_t> AllCandidatesFrame(uint32_t W, uint32_t H)
{
    std::vector<uint8_t> raw(kRawFrameBytes);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            // Squares of 2 x 2 pixels alternate between 0 and 200, so a step of two in either
            // direction always lands on the other value.
            raw[y * W + x] = ((x / 2 + y / 2) % 2) ? 200 : 0;
        }
    }
    return raw;
}

TEST(BadPixelDetectionScan, SkipsTwoTopAndLeftAndThreeBottomAndRightLinesInScanOrder)
{
    constexpr uint32_t W = 64, H = 32;
    const std::vector<uint8_t> raw = AllCandidatesFrame(W, H);
    std::vector<BadPixelEntry> list(kMaxBadPixels);
    const uint32_t count = DetectBadPixels(W, H, raw.data(), list.data());

    std::vector<std::pair<int, int>> expected;
    // For 64 x 32 this gives columns 2 to 60 and rows 2 to 28, which is 59 * 27 = 1593 entries,
    // row by row.
    for (int y = 2; y <= int{H} - 4; ++y) {
        for (int x = 2; x <= int{W} - 4; ++x) {
            expected.emplace_back(x, y);
        }
    }
    EXPECT_EQ(XYs(list.data(), count), expected);
}

TEST(BadPixelDetectionScan, KeepsTheFirst100000CandidatesAndWritesNoFurther)
{
    constexpr uint32_t W = 1280, H = 1024;
    const std::vector<uint8_t> raw = AllCandidatesFrame(W, H);
    // 0xBEEF is 48879, far outside a 1280 x 1024 frame, so an untouched guard cannot be mistaken
    // for a detected pixel.
    const BadPixelEntry guard{0xBEEF, 0xBEEF};
    // The 16 extra entries make a write past the limit visible without leaving the vector.
    std::vector<BadPixelEntry> list(kMaxBadPixels + 16, guard);
    const uint32_t count = DetectBadPixels(W, H, raw.data(), list.data());

    // The frame offers 1275 * 1019 = 1299225 candidates, so the scan has to stop at the limit.
    ASSERT_EQ(count, kMaxBadPixels);
    constexpr uint32_t perRow = W - 5;  // columns 2 ... W - 4
    for (uint32_t i = 0; i < kMaxBadPixels; ++i) {
        // The index gives the coordinates directly: entry 0 is (2, 2), entry 1274 is (1276, 2) and
        // entry 1275 starts the next row at (2, 3).
        const std::pair<int, int> expected(2 + i % perRow, 2 + i / perRow);
        ASSERT_EQ(XY(list[i]), expected) << "entry " << i;
    }
    for (uint32_t i = kMaxBadPixels; i < list.size(); ++i) {
        EXPECT_EQ(XY(list[i]), XY(guard)) << "entry " << i;
    }
}

TEST(BadPixelDetectionScan, FlatFrameGivesAnEmptyList)
{
    for (const auto& f : kFormats) {
        // Each pixel equals both of its means, so the difference is 0 in every format.
        const std::vector<uint8_t> raw(kRawFrameBytes, 77);
        std::vector<BadPixelEntry> list(kMaxBadPixels);
        EXPECT_EQ(DetectBadPixels(f.W, f.H, raw.data(), list.data()), 0u) << f.W;
    }
}

// ---- Correction --------------------------------------------------------------

struct WindowCase {
    // Position of the window on the sensor. Entries are in sensor coordinates, so the offset has
    // to be taken off to reach a frame pixel.
    uint32_t offsetX, offsetY;
    BadPixelEntry entry;
    bool corrects;
    // Ignored when corrects is false; the table then holds 0, 0.
    uint32_t frameX, frameY;  // the pixel corrected
};

class BadPixelCorrectionWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(BadPixelCorrectionWindow, CorrectsTheWindowPixelOfTheSensorEntry)
{
    const WindowCase& c = GetParam();
    constexpr uint32_t W = 640, H = 480;
    std::vector<uint8_t> raw = RandomRawFrame(7);
    std::vector<uint8_t> expected = raw;
    if (c.corrects) {
        const uint32_t k = c.frameY * W + c.frameX;
        // Neighbours are found by linear index. For (639, 479) the right and lower ones lie past
        // the 640 x 480 frame but still inside the larger buffer, and they count like any others.
        expected[k] = static_cast<uint8_t>((raw[k - 2] + raw[k + 2] + raw[k - 2 * W] + raw[k + 2 * W]) / 4);
    }
    CorrectBadPixels(W, H, raw.data(), &c.entry, 1, c.offsetX, c.offsetY);
    // Comparing the whole buffer also catches a write to the wrong place, above all in the cases
    // where nothing may change.
    EXPECT_EQ(raw, expected);
}

// An entry counts only if it is strictly greater than the offset and less than offset plus size,
// both taken with the full odd offset: with 101 and a width of 640, x may run from 102 to 740.
// Only the subtraction uses the even offset, so 102 becomes column 2. In the last case 65000 + 640
// is over 65535, so the upper limit must not be computed in 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Offsets, BadPixelCorrectionWindow,
    testing::Values(WindowCase{0, 0, {10, 20}, true, 10, 20}, WindowCase{0, 0, {2, 2}, true, 2, 2},
                    WindowCase{0, 0, {639, 479}, true, 639, 479}, WindowCase{0, 0, {0, 20}, false, 0, 0},
                    WindowCase{0, 0, {10, 0}, false, 0, 0}, WindowCase{0, 0, {640, 20}, false, 0, 0},
                    WindowCase{0, 0, {10, 480}, false, 0, 0},
                    // Odd offsets lose bit 0: (101, 50) moves entries by (100, 50).
                    WindowCase{101, 50, {110, 60}, true, 10, 10}, WindowCase{101, 50, {102, 53}, true, 2, 3},
                    WindowCase{101, 50, {101, 60}, false, 0, 0}, WindowCase{101, 50, {100, 60}, false, 0, 0},
                    WindowCase{101, 50, {110, 50}, false, 0, 0}, WindowCase{101, 50, {741, 60}, false, 0, 0},
                    WindowCase{101, 50, {110, 530}, false, 0, 0}, WindowCase{0, 0, {65535, 65535}, false, 0, 0},
                    WindowCase{65000, 65000, {65535, 65400}, true, 535, 400}));

// The two defects are each other's horizontal neighbours. If the second mean used the original
// frame, it would be (0 + 100 + 100 + 100) / 4 = 75 instead of 93.
TEST(BadPixelCorrectionOrder, LaterEntriesSeeEarlierCorrections)
{
    constexpr uint32_t W = 64, H = 32;
    std::vector<uint8_t> raw(kRawFrameBytes, 100);
    raw[10 * W + 10] = 0;
    raw[10 * W + 12] = 0;
    const BadPixelEntry list[] = {{10, 10}, {12, 10}};
    CorrectBadPixels(W, H, raw.data(), list, 2, 0, 0);
    EXPECT_EQ(raw[10 * W + 10], 75);  // (100 + 0 + 100 + 100) / 4
    EXPECT_EQ(raw[10 * W + 12], 93);  // (75 + 100 + 100 + 100) / 4
}

// The frame buffer sits between guard zones of 255 inside one allocation, so
// a read past either end of the kRawFrameBytes buffer shows in the result
// and a write shows in the guards.
class BadPixelCorrectionBufferEnds : public testing::Test {
protected:
    // Four rows of the widest frame used here, so reaching two rows too far still lands inside the
    // allocation.
    static constexpr uint32_t kGuard = 4 * 1280;
    static constexpr uint8_t kGuardValue = 255;
    // Far enough from the guard value to shift a mean: three pixels of 40 and one guard of 255
    // give 93.
    static constexpr uint8_t kLevel = 40;

    BadPixelCorrectionBufferEnds() : memory_(kGuard + kRawFrameBytes + kGuard, kGuardValue)
    {
        std::fill(raw(), raw() + kRawFrameBytes, kLevel);
    }
    // Start of the frame buffer, which is not the start of the allocation.
    uint8_t* raw() { return memory_.data() + kGuard; }
    // Looks at the guards only; the tests check the pixels between them on their own.
    bool GuardsIntact() const
    {
        auto intact = [](auto first, auto last) {
            return std::all_of(first, last, [](uint8_t b) { return b == kGuardValue; });
        };
        return intact(memory_.begin(), memory_.begin() + kGuard) && intact(memory_.end() - kGuard, memory_.end());
    }

    std::vector<uint8_t> memory_;
};

TEST_F(BadPixelCorrectionBufferEnds, FirstWindowRowUsesTheThreeNeighboursThatExist)
{
    constexpr uint32_t W = 1280, H = 1024;
    // In row 1 the upper neighbour would be one row before the buffer. Counting a guard byte there
    // would give (10 + 20 + 61 + 255) / 4 = 86 instead of 30.
    const uint32_t k = 1 * W + 100;
    raw()[k] = 0;
    raw()[k - 2] = 10;
    raw()[k + 2] = 20;
    raw()[k + 2 * W] = 61;
    const BadPixelEntry entry{100, 1};
    CorrectBadPixels(W, H, raw(), &entry, 1, 0, 0);
    EXPECT_EQ(raw()[k], (10 + 20 + 61) / 3);
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(BadPixelCorrectionBufferEnds, LastFrameRowsReadTheSpareRowsWhileInsideTheBuffer)
{
    constexpr uint32_t W = 1280, H = 1024;
    const uint32_t k = (H - 1) * W + 1279;  // its lower neighbour is in spare row 1025
    raw()[k] = 0;
    // The buffer holds 1026 rows of 1280, so row 1025 exists although the frame ends at row 1023.
    // The mean is (120 + 200) / 4 = 80, which shows that the limit is the buffer and not the
    // frame.
    raw()[k + 2 * W] = 200;
    const BadPixelEntry entry{1279, H - 1};
    CorrectBadPixels(W, H, raw(), &entry, 1, 0, 0);
    EXPECT_EQ(raw()[k], (3 * kLevel + 200) / 4);
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(BadPixelCorrectionBufferEnds, LowerNeighbourPastTheBufferIsLeftOut)
{
    // With odd offsets the window coordinates reach W and H: (1280, 1024)
    // lands on k = 1025 x W, whose lower neighbour would be past the buffer.
    constexpr uint32_t W = 1280, H = 1024;
    const uint32_t k = 1025 * W;
    raw()[k] = 0;
    raw()[k - 2] = 30;
    // Offsets of 1 let x and y reach 1280 and 1024, while the even part taken off is 0. The index
    // is therefore 1024 * W + 1280, the start of row 1025.
    const BadPixelEntry entry{1280, 1024};
    CorrectBadPixels(W, H, raw(), &entry, 1, 1, 1);
    EXPECT_EQ(raw()[k], (30 + 2 * kLevel) / 3);
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(BadPixelCorrectionBufferEnds, PixelPastTheBufferIsSkipped)
{
    // A frame that fills the whole buffer, with an odd vertical offset: the
    // last window row maps one row past the buffer's end.
    constexpr uint32_t W = 1280, H = 1026;
    // With a vertical offset of 1 and a height of 1026, y = 1026 is still inside the window, but
    // its index is one row past the last. Neither the pixel nor a guard may change.
    const BadPixelEntry entry{100, 1026};
    CorrectBadPixels(W, H, raw(), &entry, 1, 0, 1);
    EXPECT_TRUE(std::all_of(raw(), raw() + kRawFrameBytes, [](uint8_t b) { return b == kLevel; }));
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(BadPixelCorrectionBufferEnds, LastPixelsOfTheBufferUseTheLeftAndUpperNeighbours)
{
    constexpr uint32_t W = 1280, H = 1026;
    // The second to last byte, at column 1278 of row 1025. Its right and lower neighbours both
    // fall past the end, so the divisor drops to 2 and the result is 41 / 2 = 20.
    const uint32_t k = kRawFrameBytes - 2;
    raw()[k] = 0;
    raw()[k - 2] = 10;
    raw()[k - 2 * W] = 31;
    const BadPixelEntry entry{1278, 1025};
    CorrectBadPixels(W, H, raw(), &entry, 1, 0, 1);
    EXPECT_EQ(raw()[k], (10 + 31) / 2);
    EXPECT_TRUE(GuardsIntact());
}

TEST_F(BadPixelCorrectionBufferEnds, HostileEntriesStayInsideTheBuffer)
{
    // Every column of the window rows next to either end of the buffer, plus
    // random entries over the whole 16-bit range.
    std::vector<BadPixelEntry> list;
    for (const uint32_t y : {0u, 1u, 2u, 3u, 1022u, 1023u, 1024u, 1025u, 1026u, 1027u}) {
        for (uint32_t x = 0; x <= 1282; ++x) {
            list.push_back({static_cast<uint16_t>(x), static_cast<uint16_t>(y)});
        }
    }
    std::mt19937 rng(3);
    for (uint32_t i = 0; i < 50000; ++i) {
        // The cast keeps the low 16 bits of each draw, so most coordinates fall outside the window
        // and must be ignored.
        list.push_back({static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())});
    }
    list.push_back({65535, 65535});
    const auto count = static_cast<uint32_t>(list.size());
    // One buffer serves all the calls, because a flat frame stays flat when each mean uses only
    // pixels inside it. A single guard byte in a mean would leave a value other than kLevel
    // behind.
    for (const uint32_t ox : {0u, 1u, 101u, 65000u, 65535u}) {
        for (const uint32_t oy : {0u, 1u, 50u, 65535u}) {
            CorrectBadPixels(1280, 1026, raw(), list.data(), count, ox, oy);
            CorrectBadPixels(1280, 1024, raw(), list.data(), count, ox, oy);
        }
    }
    // Every pixel is kLevel and so is every mean of pixels in the buffer.
    EXPECT_TRUE(std::all_of(raw(), raw() + kRawFrameBytes, [](uint8_t b) { return b == kLevel; }));
    EXPECT_TRUE(GuardsIntact());
}

// Entries whose four neighbours lie inside the buffer give the plain
// four-neighbour mean, sequentially, exactly as the reference loop.
TEST(BadPixelCorrectionReference, MatchesTheReferenceLoopOnRandomLists)
{
    std::mt19937 rng(11);
    uint32_t seed = 100;
    for (const auto& f : kFormats) {
        for (const auto& offset : {std::pair<uint32_t, uint32_t>{0, 0}, {101, 50}, {131, 77}}) {
            const uint32_t ox = offset.first, oy = offset.second;
            // Only entries inside the window whose neighbours are all in the buffer.
            auto interior = [&](uint32_t x, uint32_t y) {
                if (x <= ox || x >= ox + f.W || y <= oy || y >= oy + f.H) {
                    return false;
                }
                // The same mapping as in the window cases: the even part of the offset is taken
                // off. The next line then asks for two full rows before and after the pixel, which
                // also covers the horizontal neighbours.
                const uint32_t k = (y - (oy & ~1u)) * f.W + (x - (ox & ~1u));
                return k >= 2 * f.W && k + 2 * f.W < kRawFrameBytes;
            };
            std::vector<BadPixelEntry> list;
            while (list.size() < 20000) {
                // The draws cover offset + 1 to offset + size - 1, so the window test in interior
                // always passes here and only the neighbour test rejects. The window test matters
                // for the x + 2 entries added later.
                const uint32_t x = ox + 1 + rng() % (f.W - 1);
                const uint32_t y = oy + 1 + rng() % (f.H - 1);
                if (interior(x, y)) {
                    list.push_back({static_cast<uint16_t>(x), static_cast<uint16_t>(y)});
                }
            }
            // Repeats and runs of neighbours make the order matter.
            for (uint32_t i = 0; i < 1000; ++i) {
                // Only the first 1000 random entries are read, while the new ones go behind the
                // 20000, so the loop does not feed on its own output.
                list.push_back(list[i]);
                if (interior(list[i].x + 2u, list[i].y)) {
                    list.push_back({static_cast<uint16_t>(list[i].x + 2), list[i].y});
                }
            }
            // A new seed for each format and offset pair, so a failure can be repeated with the
            // same frame.
            std::vector<uint8_t> raw = RandomRawFrame(seed++);
            std::vector<uint8_t> expected = raw;
            const auto n = static_cast<uint32_t>(list.size());
            raw_reference::CorrectBadPixels(f.W, f.H, expected.data(), list.data(), n, ox, oy);
            CorrectBadPixels(f.W, f.H, raw.data(), list.data(), n, ox, oy);
            EXPECT_EQ(raw, expected) << f.W << "x" << f.H << " offsets " << ox << "," << oy;
        }
    }
}

}  // namespace
