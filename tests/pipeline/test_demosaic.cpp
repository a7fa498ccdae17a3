/*
 * Runs the standard and black-and-white demosaic routines on synthetic raw frames and checks their
 * output byte by byte, both against slower expectations and against hand-worked pixel values. A
 * Family bundles the selector and the reference routine of one kind of demosaic, so most tests
 * loop over formats, families and video models with the same body. The Demosaic helper fills the
 * output with a marker byte before the call, which lets later checks tell rows the routine wrote
 * from rows it left alone. Apart from the uniform-picture test, which calls RepairBorders
 * afterwards, the tests look at the raw result, where border rows may still be unset or copied.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "driver/pipeline/border_repair.h"
#include "driver/pipeline/demosaic_monochrome.h"
#include "driver/pipeline/demosaic_standard.h"
#include "driver/pipeline/frame_layout.h"
#include "tests/pipeline/reference_stages.h"

namespace {

// Width and height in pixels. The raw frame has one byte per pixel, the output three.
struct Format {
    uint32_t W;
    uint32_t H;
};

// The four offered formats, then small frames whose widths leave 8 pixels
// after the groups of 16 (and one with no whole group at all).
const Format kFormats[] = {{1280, 1024}, {1024, 768}, {800, 600}, {640, 480}, {8, 4}, {24, 6}, {40, 10}};
const uint8_t kVideoModels[] = {0, 1, 2, 3, 4, 5, 255};
// Marker for bytes that no routine has written. A written row could pass for an untouched one only
// if all of its 3 x W bytes came out as 0xA5.
constexpr uint8_t kFill = 0xA5;

// Select and reference take the same video model, so a test can run both for one orientation.
// Tests also compare the address of a Family with kMonochrome to decide between grey and colour
// expectations, so pass the two constants below and not copies.
struct Family {
    const char* name;
    DemosaicRoutine (*select)(uint8_t videoModel);
    void (*reference)(uint8_t videoModel, uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);
};

const Family kStandard{"standard", SelectStandardDemosaic, reference::DemosaicStandard};
const Family kMonochrome{"monochrome", SelectMonochromeDemosaic, reference::DemosaicMonochrome};

size_t RgbBytes(const Format& f)
{
    return 3 * static_cast<size_t>(f.W) * f.H;
}

// Runs the routine that the family selects on a fresh output buffer. The buffer starts as kFill
// and not as zeros, because RowIsFill and the reference comparison depend on unset rows being
// recognisable.
std::vector<uint8_t> Demosaic(const Family& family, uint8_t videoModel, const Format& f,
                              const std::vector<uint8_t>& raw)
{
    std::vector<uint8_t> out(RgbBytes(f), kFill);
    family.select(videoModel)(f.W, f.H, out.data(), raw.data());
    return out;
}

// Raw frame with one value per colour site of the format; greenOdd is the
// green on odd rows.
std::vector<uint8_t> SiteFrame(const Format& f, uint8_t red, uint8_t greenEven, uint8_t greenOdd, uint8_t blue)
{
    // The buffer has kRawFrameBytes whatever the format, and the site pattern runs on past row H -
    // 1. Row and column come from the format's own width, so the same byte offset can be a
    // different colour site in another format.
    std::vector<uint8_t> raw(kRawFrameBytes, 0);
    for (size_t p = 0; p < raw.size(); ++p) {
        const size_t row = p / f.W;
        const size_t column = p % f.W;
        if (row % 2 == 0) {
            raw[p] = column % 2 == 0 ? red : greenEven;
        } else {
            raw[p] = column % 2 == 0 ? greenOdd : blue;
        }
    }
    return raw;
}

const uint8_t* Pixel(const std::vector<uint8_t>& rgb, const Format& f, uint32_t row, uint32_t x)
{
    // Row and x are not range-checked. The row is widened before the multiplication so that the
    // offset is computed in size_t.
    return rgb.data() + 3 * (static_cast<size_t>(row) * f.W + x);
}

bool RowEquals(const std::vector<uint8_t>& rgb, const Format& f, uint32_t row, uint32_t source)
{
    return std::memcmp(Pixel(rgb, f, row, 0), Pixel(rgb, f, source, 0), 3 * f.W) == 0;
}

bool RowIsFill(const std::vector<uint8_t>& rgb, const Format& f, uint32_t row)
{
    const uint8_t* bytes = Pixel(rgb, f, row, 0);
    for (uint32_t b = 0; b < 3 * f.W; ++b) {
        if (bytes[b] != kFill) {
            return false;
        }
    }
    return true;
}

std::string Describe(const Family& family, uint8_t videoModel, const Format& f)
{
    return std::string(family.name) + " VideoModel " + std::to_string(videoModel) + " " + std::to_string(f.W) + "x" +
           std::to_string(f.H);
}

TEST(DemosaicTest, MatchesReferenceOnRandomFramesInEveryOrientation)
{
    uint32_t seed = 1;
    for (const Format& f : kFormats) {
        // One frame per format, shared by both families and all video models; the seed moves on so
        // that no two formats get the same seed.
        const std::vector<uint8_t> raw = reference::RandomBytes(kRawFrameBytes, seed++);
        for (const Family* family : {&kStandard, &kMonochrome}) {
            for (uint8_t videoModel : kVideoModels) {
                SCOPED_TRACE(Describe(*family, videoModel, f));
                // The expectation starts from the same marker as the tested output, so a row that
                // the reference leaves unset must be left unset by the routine too.
                std::vector<uint8_t> expected(RgbBytes(f), kFill);
                family->reference(videoModel, f.W, f.H, expected.data(), raw.data());
                EXPECT_TRUE(reference::SameBytes(expected, Demosaic(*family, videoModel, f, raw), 3 * f.W));
            }
        }
    }
}

// A raw buffer that ends right after P(H - 1, 0): anything read past it
// trips AddressSanitizer, and the result must equal that of a full buffer.
TEST(DemosaicTest, ReadsNoSamplePastTheFirstOfTheLastRow)
{
    for (const Format& f : kFormats) {
        const std::vector<uint8_t> full = reference::RandomBytes(kRawFrameBytes, 77);
        // Sized to (H - 1) x W + 1 bytes: for 8 x 4 that is 3 x 8 + 1 = 25, the last being column
        // 0 of row 3.
        const std::vector<uint8_t> exact(full.begin(), full.begin() + static_cast<size_t>(f.H - 1) * f.W + 1);
        for (const Family* family : {&kStandard, &kMonochrome}) {
            // Models 1 to 4 reach each of the four orientation variants once; the other values
            // tested in this file share the variant of 4.
            for (uint8_t videoModel : {1, 2, 3, 4}) {
                SCOPED_TRACE(Describe(*family, videoModel, f));
                std::vector<uint8_t> out(RgbBytes(f), kFill);
                family->select(videoModel)(f.W, f.H, out.data(), exact.data());
                EXPECT_TRUE(reference::SameBytes(Demosaic(*family, videoModel, f, full), out, 3 * f.W));
            }
        }
    }
}

// Below 8 x 4 no variant has the rows and columns it works from: the output
// is left as it was and nothing is read (buffers of the exact size).
TEST(DemosaicTest, FramesTooSmallAreLeftUntouched)
{
    // Each format breaks one limit only: 4 x 4 has enough rows but too few columns, 8 x 2 enough
    // columns but too few rows.
    for (const Format& f : {Format{4, 4}, Format{8, 2}}) {
        const std::vector<uint8_t> raw(static_cast<size_t>(f.W) * f.H, 9);
        for (const Family* family : {&kStandard, &kMonochrome}) {
            for (uint8_t videoModel : {1, 2, 3, 4}) {
                SCOPED_TRACE(Describe(*family, videoModel, f));
                std::vector<uint8_t> out(RgbBytes(f), kFill);
                family->select(videoModel)(f.W, f.H, out.data(), raw.data());
                EXPECT_EQ(std::count(out.begin(), out.end(), kFill), static_cast<std::ptrdiff_t>(out.size()));
            }
        }
    }
}

// A row number counted from the top, or from the bottom when negative (-1 is H - 1).
uint32_t RowOf(int row, uint32_t H)
{
    // The row must lie within the frame, since an unsigned result below zero would wrap. With H =
    // 480, -3 gives 477; with H = 4 it gives 1.
    return row < 0 ? H - static_cast<uint32_t>(-row) : static_cast<uint32_t>(row);
}

// Expected row layout of one variant before border repair. Both lists hold row numbers in the form
// RowOf takes, and the untouched list must hold no duplicates because its size is compared with a
// count.
struct RowCase {
    const Family* family;
    uint8_t videoModel;
    std::vector<int> untouched;
    std::vector<std::pair<int, int>> copies;  // row, its source row
};

TEST(DemosaicTest, RowsEachVariantLeavesOrCopies)
{
    // For example, {-2, -3} and {-1, -3} mean that the last two rows both repeat row H - 3. On the
    // 8 x 4 frame these are rows 2 and 3 repeating row 1.
    const RowCase cases[] = {
        {&kStandard, 1, {0, -1}, {}},
        {&kStandard, 2, {}, {{1, 2}, {0, 2}}},
        {&kStandard, 3, {0, -1}, {}},
        {&kStandard, 4, {}, {{-2, -3}, {-1, -3}}},
        {&kMonochrome, 1, {}, {{1, 2}, {0, 2}}},
        {&kMonochrome, 2, {}, {{1, 2}, {0, 2}}},
        {&kMonochrome, 3, {}, {{-2, -3}, {-1, -3}}},
        {&kMonochrome, 4, {0, -1}, {}},
    };
    for (const Format& f : kFormats) {
        const std::vector<uint8_t> raw = reference::RandomBytes(kRawFrameBytes, 5);
        for (const RowCase& c : cases) {
            SCOPED_TRACE(Describe(*c.family, c.videoModel, f));
            const std::vector<uint8_t> out = Demosaic(*c.family, c.videoModel, f, raw);
            // Counting the unset rows over the whole frame, besides checking the listed ones,
            // proves that no other row was skipped. Where the list is empty, the count must be 0.
            size_t untouchedRows = 0;
            for (uint32_t row = 0; row < f.H; ++row) {
                untouchedRows += RowIsFill(out, f, row) ? 1 : 0;
            }
            EXPECT_EQ(untouchedRows, c.untouched.size());
            for (int row : c.untouched) {
                EXPECT_TRUE(RowIsFill(out, f, RowOf(row, f.H))) << "row " << row;
            }
            for (auto [row, source] : c.copies) {
                EXPECT_TRUE(RowEquals(out, f, RowOf(row, f.H), RowOf(source, f.H))) << "row " << row;
            }
        }
    }
}

// Compares function pointers, so it pins the mapping itself and not just equal output. Model 4 has
// no branch of its own to tell apart here: it gives the same routine as 0, 5, 7 and 255.
TEST(DemosaicTest, UnknownVideoModelsSelectTheMirroredAndFlippedVariant)
{
    EXPECT_EQ(SelectStandardDemosaic(1), DemosaicStandardUpright);
    EXPECT_EQ(SelectStandardDemosaic(2), DemosaicStandardMirrored);
    EXPECT_EQ(SelectStandardDemosaic(3), DemosaicStandardFlipped);
    EXPECT_EQ(SelectMonochromeDemosaic(1), DemosaicMonochromeUpright);
    EXPECT_EQ(SelectMonochromeDemosaic(2), DemosaicMonochromeMirrored);
    EXPECT_EQ(SelectMonochromeDemosaic(3), DemosaicMonochromeFlipped);
    for (uint8_t videoModel : {0, 4, 5, 7, 255}) {
        EXPECT_EQ(SelectStandardDemosaic(videoModel), DemosaicStandardMirroredFlipped);
        EXPECT_EQ(SelectMonochromeDemosaic(videoModel), DemosaicMonochromeMirroredFlipped);
    }
}

// Red 200, green 100, blue 50 at every site: after border repair every
// pixel is (50, 100, 200), or grey 124 in black and white (127,150 >> 10).
TEST(DemosaicTest, UniformSitesGiveUniformPicturesAfterBorderRepair)
{
    for (const Format& f : kFormats) {
        if (f.H < 6) {
            continue;  // with 4 rows, repair copies the unset rows onto each other
        }
        // Both greens are 100, so their mean is 100 too and the result does not depend on which
        // raw row a block starts on.
        const std::vector<uint8_t> raw = SiteFrame(f, 200, 100, 100, 50);
        for (uint8_t videoModel : {1, 2, 3, 4}) {
            for (const Family* family : {&kStandard, &kMonochrome}) {
                SCOPED_TRACE(Describe(*family, videoModel, f));
                std::vector<uint8_t> out = Demosaic(*family, videoModel, f, raw);
                RepairBorders(f.W, f.H, out.data(), videoModel, 3);
                const bool grey = family == &kMonochrome;
                std::vector<uint8_t> expected(RgbBytes(f));
                // Output bytes run blue, green, red. The grey comes from 306 x 200 + 601 x 100 +
                // 117 x 50 = 127,150, where 601 is the sum of both green weights.
                for (size_t i = 0; i < expected.size(); i += 3) {
                    expected[i] = grey ? 124 : 50;
                    expected[i + 1] = grey ? 124 : 100;
                    expected[i + 2] = grey ? 124 : 200;
                }
                EXPECT_TRUE(reference::SameBytes(expected, out, 3 * f.W));
            }
        }
    }
}

// Where the block of P(0, 0) lands, before border repair: the only pixel
// that sees that sample.
struct LandingCase {
    const Family* family;
    uint8_t videoModel;
    int row;        // counted from the bottom when negative
    bool rightEnd;  // pixel W - 1, else pixel 0
};

TEST(DemosaicTest, SingleRedSampleLandsWhereTheOrientationPutsIt)
{
    const LandingCase cases[] = {
        {&kStandard, 1, -2, false},   {&kStandard, 2, -1, true},   {&kStandard, 3, 1, false},
        {&kStandard, 4, 0, true},     {&kStandard, 0, 0, true},    {&kStandard, 255, 0, true},
        {&kMonochrome, 1, -1, false}, {&kMonochrome, 2, -1, true}, {&kMonochrome, 3, 0, false},
        {&kMonochrome, 4, 1, true},   {&kMonochrome, 5, 1, true},
    };
    for (const Format& f : {Format{1280, 1024}, Format{640, 480}, Format{24, 6}}) {
        std::vector<uint8_t> raw(kRawFrameBytes, 0);
        // Sample 0 is a red site, so with all else at 0 the standard picture can only gain red,
        // and the grey one only the red share of the luma.
        raw[0] = 255;
        for (const LandingCase& c : cases) {
            SCOPED_TRACE(Describe(*c.family, c.videoModel, f));
            // Starts at 0 and not at kFill, so rows that a variant leaves unset match the all-zero
            // expectation without special handling.
            std::vector<uint8_t> out(RgbBytes(f), 0);
            c.family->select(c.videoModel)(f.W, f.H, out.data(), raw.data());
            std::vector<uint8_t> expected(RgbBytes(f), 0);
            // For the standard family with model 1 at 24 x 6, row -2 is row 4 and the left end is
            // pixel 0, so the offset is 3 x 4 x 24 = 288 bytes.
            uint8_t* pixel =
                expected.data() + 3 * (static_cast<size_t>(RowOf(c.row, f.H)) * f.W + (c.rightEnd ? f.W - 1 : 0));
            if (c.family == &kStandard) {
                pixel[2] = 255;
            } else {
                pixel[0] = pixel[1] = pixel[2] = 76;  // 306 x 255 >> 10
            }
            EXPECT_TRUE(reference::SameBytes(expected, out, 3 * f.W));
        }
    }
}

// The flipped variant puts block row k - 1 in buffer row k, so rows 1 ... H - 2
// alternate between blocks starting on even and on odd raw rows.
TEST(DemosaicTest, StandardGreenIsTheTruncatedMeanOfTheTwoGreens)
{
    struct Case {
        uint8_t greenEven;
        uint8_t greenOdd;
        uint8_t green;
    };
    // The pairs (1, 2) and (2, 1) show that order does not matter. 254 + 255 = 509 halves to 254,
    // which needs a sum wider than 8 bits, and 0 + 255 gives 127 where rounding up would give 128.
    const Case cases[] = {{1, 2, 1}, {2, 1, 1}, {0, 1, 0}, {254, 255, 254}, {255, 255, 255}, {0, 255, 127}};
    const Format f{640, 480};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.greenEven) + " and " + std::to_string(c.greenOdd));
        const std::vector<uint8_t> raw = SiteFrame(f, 9, c.greenEven, c.greenOdd, 3);
        const std::vector<uint8_t> out = Demosaic(kStandard, 3, f, raw);
        // Wrong pixels are counted and asserted once, so a broken routine gives one failure per
        // case and not one for each of 478 x 640 pixels.
        size_t wrong = 0;
        // Rows 0 and H - 1 are skipped because this variant leaves them unset.
        for (uint32_t row = 1; row + 1 < f.H; ++row) {
            for (uint32_t x = 0; x < f.W; ++x) {
                const uint8_t* pixel = Pixel(out, f, row, x);
                wrong += (pixel[0] != 3 || pixel[1] != c.green || pixel[2] != 9) ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// The flipped black-and-white variant puts block row k in buffer row k; the
// greens weigh 301 on the block's first row and 300 on its second.
TEST(DemosaicTest, MonochromeLumaWeighsUpperAndLowerGreenApart)
{
    struct Case {
        uint8_t red, greenEven, greenOdd, blue;
        uint8_t evenBlockRows;
        uint8_t oddBlockRows;
    };
    // A green of 58 sits where the two weights part: 58 x 301 = 17,458 shifts down to 17, while 58
    // x 300 = 17,400 falls just short of 17 x 1024 = 17,408 and gives 16. White stays 255 because
    // the four weights add up to 1024.
    const Case cases[] = {
        {200, 100, 100, 50, 124, 124}, {255, 255, 255, 255, 255, 255}, {0, 0, 0, 0, 0, 0},     {0, 58, 0, 0, 17, 16},
        {0, 0, 58, 0, 16, 17},         {255, 0, 0, 0, 76, 76},         {0, 0, 0, 255, 29, 29},
    };
    const Format f{640, 480};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.red) + "/" + std::to_string(c.greenEven) + "/" + std::to_string(c.greenOdd) +
                     "/" + std::to_string(c.blue));
        const std::vector<uint8_t> raw = SiteFrame(f, c.red, c.greenEven, c.greenOdd, c.blue);
        const std::vector<uint8_t> out = Demosaic(kMonochrome, 3, f, raw);
        // The loop below stops at row H - 3, as the last two rows are copies of it. Row 478 would
        // then hold the grey of an odd block row although its own number is even.
        size_t wrong = 0;
        // Column W - 1 takes samples of the next raw rows and is left out.
        for (uint32_t row = 0; row + 2 < f.H; ++row) {
            // On an odd block row the block starts on an odd raw row, so greenOdd becomes the
            // upper green and takes the weight 301.
            const uint8_t grey = row % 2 == 0 ? c.evenBlockRows : c.oddBlockRows;
            for (uint32_t x = 0; x + 1 < f.W; ++x) {
                const uint8_t* pixel = Pixel(out, f, row, x);
                wrong += (pixel[0] != grey || pixel[1] != grey || pixel[2] != grey) ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
