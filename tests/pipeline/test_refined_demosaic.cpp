#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/pipeline/demosaic_standard.h"
#include "driver/pipeline/frame_layout.h"
#include "driver/pipeline/refined_demosaic.h"
#include "tests/pipeline/reference_stages.h"

namespace {

struct Format {
    uint32_t W;
    uint32_t H;
};

const Format kFormats[] = {{1280, 1024}, {1024, 768}, {800, 600}, {640, 480}, {8, 4}, {24, 6}, {40, 10}, {1280, 8}};

size_t RgbBytes(const Format& f)
{
    return 3 * static_cast<size_t>(f.W) * f.H;
}

std::string Describe(const Format& f)
{
    return std::to_string(f.W) + "x" + std::to_string(f.H);
}

// Bands of 32 columns: faint noise (smoothing only), moderate noise (full
// sharpening) and hard-edged squares (half sharpening, clamping).
std::vector<uint8_t> BandedFrame(const Format& f, uint32_t seed)
{
    std::vector<uint8_t> raw = reference::RandomBytes(kRawFrameBytes, seed);
    for (size_t p = 0; p < raw.size(); ++p) {
        const size_t x = p % f.W;
        const size_t y = p / f.W;
        switch (x / 32 % 3) {
        case 0:
            raw[p] = static_cast<uint8_t>(126 + raw[p] % 5);
            break;
        case 1:
            raw[p] = static_cast<uint8_t>(108 + raw[p] % 41);
            break;
        default:
            raw[p] = ((x / 4 + y / 4) % 2 == 0) ? 20 : 230;
            break;
        }
    }
    return raw;
}

class RefinedDemosaicTest : public ::testing::Test {
protected:
    // Runs the stage with the workspace and the capture buffer holding
    // whatever the given seeds put there.
    std::vector<uint8_t> Run(const std::vector<uint8_t>& raw, const Format& f, uint32_t leftoverSeed = 3)
    {
        workspace = reference::RandomBytes(kRefinedWorkspaceBytes, leftoverSeed);
        std::vector<uint8_t> rgb = reference::RandomBytes(RgbBytes(f), leftoverSeed + 1);
        RefinedDemosaic(raw.data(), rgb.data(), f.W, f.H, workspace.data());
        return rgb;
    }

    std::vector<uint8_t> Reference(const std::vector<uint8_t>& raw, const Format& f)
    {
        std::vector<uint8_t> rgb(RgbBytes(f), 0x5A);
        reference::RefinedDemosaic(raw.data(), rgb.data(), f.W, f.H);
        return rgb;
    }

    std::vector<uint8_t> workspace;
};

TEST_F(RefinedDemosaicTest, MatchesTheEighteenPlaneAlgorithm)
{
    uint32_t seed = 10;
    for (const Format& f : kFormats) {
        for (bool banded : {false, true}) {
            SCOPED_TRACE(Describe(f) + (banded ? " banded" : " random"));
            const std::vector<uint8_t> raw =
                banded ? BandedFrame(f, seed) : reference::RandomBytes(kRawFrameBytes, seed);
            ++seed;
            EXPECT_TRUE(reference::SameBytes(Reference(raw, f), Run(raw, f), 3 * f.W));
        }
    }
}

// Vertical bands six columns wide, each one random grey: the activity then
// equals 1620 and 9720 exactly at hundreds of pixels, where smoothing gives
// way to full and to half sharpening.
TEST_F(RefinedDemosaicTest, ActivityThresholdsBelongToTheLowerBranch)
{
    const Format f{640, 480};
    const std::vector<uint8_t> bands = reference::RandomBytes(f.W, 31);
    std::vector<uint8_t> raw(kRawFrameBytes);
    for (size_t p = 0; p < raw.size(); ++p) {
        raw[p] = bands[p % f.W / 6];
    }
    EXPECT_TRUE(reference::SameBytes(Reference(raw, f), Run(raw, f), 3 * f.W));
}

// Neither the workspace left by an earlier frame nor the capture buffer's
// previous contents may show in the picture.
TEST_F(RefinedDemosaicTest, ResultDependsOnlyOnTheRawFrame)
{
    const Format f{800, 600};
    const std::vector<uint8_t> raw = BandedFrame(f, 21);
    const std::vector<uint8_t> first = Run(raw, f, 100);

    std::vector<uint8_t> zeroed(kRefinedWorkspaceBytes, 0);
    std::vector<uint8_t> rgb(RgbBytes(f), 0);
    RefinedDemosaic(raw.data(), rgb.data(), f.W, f.H, zeroed.data());
    EXPECT_TRUE(reference::SameBytes(first, rgb, 3 * f.W));

    // The same workspace after a different, larger frame.
    const Format large{1280, 1024};
    const std::vector<uint8_t> other = reference::RandomBytes(kRawFrameBytes, 22);
    std::vector<uint8_t> largeRgb(RgbBytes(large), 0xFF);
    RefinedDemosaic(other.data(), largeRgb.data(), large.W, large.H, zeroed.data());
    std::vector<uint8_t> again(RgbBytes(f), 0xFF);
    RefinedDemosaic(raw.data(), again.data(), f.W, f.H, zeroed.data());
    EXPECT_TRUE(reference::SameBytes(first, again, 3 * f.W));
}

// A uniform grey: flat interior equal to the grey, and at the ends what the
// filters' ranges leave: rows 0, H - 2 and H - 1 zero, row 1 zero after its
// first two pixels, the first two pixels of row H - 3 zero.
TEST_F(RefinedDemosaicTest, UniformGreyKeepsItsValueInside)
{
    for (const Format& f : {Format{1280, 1024}, Format{640, 480}}) {
        for (uint8_t grey : {1, 100, 254, 255}) {
            SCOPED_TRACE(Describe(f) + " grey " + std::to_string(grey));
            const std::vector<uint8_t> raw(kRawFrameBytes, grey);
            const std::vector<uint8_t> rgb = Run(raw, f);
            size_t wrongInside = 0;
            for (uint32_t y = 3; y + 3 < f.H; ++y) {
                for (size_t b = 3; b < 3 * static_cast<size_t>(f.W) - 3; ++b) {
                    wrongInside += rgb[3 * static_cast<size_t>(y) * f.W + b] != grey ? 1 : 0;
                }
            }
            EXPECT_EQ(wrongInside, 0u);
            auto rowIsZeroFrom = [&](uint32_t y, uint32_t firstPixel, uint32_t endPixel) {
                for (size_t b = 3 * firstPixel; b < 3 * static_cast<size_t>(endPixel); ++b) {
                    if (rgb[3 * static_cast<size_t>(y) * f.W + b] != 0) {
                        return false;
                    }
                }
                return true;
            };
            EXPECT_TRUE(rowIsZeroFrom(0, 0, f.W));
            EXPECT_TRUE(rowIsZeroFrom(1, 2, f.W));
            EXPECT_TRUE(rowIsZeroFrom(f.H - 3, 0, 2));
            EXPECT_TRUE(rowIsZeroFrom(f.H - 2, 0, f.W));
            EXPECT_TRUE(rowIsZeroFrom(f.H - 1, 0, f.W));
        }
    }
}

// The result has the upright orientation: inside flat areas it equals the
// upright standard demosaic and not the flipped one it starts from.
TEST_F(RefinedDemosaicTest, PictureIsUprightWhateverTheFirstPassStoresFirst)
{
    const Format f{640, 480};
    std::vector<uint8_t> raw(kRawFrameBytes);
    for (size_t p = 0; p < raw.size(); ++p) {
        const bool top = p / f.W < f.H / 4;  // raw rows, the top of the scene
        const bool red = (p / f.W) % 2 == 0 && (p % f.W) % 2 == 0;
        const bool blue = (p / f.W) % 2 == 1 && (p % f.W) % 2 == 1;
        raw[p] = static_cast<uint8_t>(top ? (red ? 200 : blue ? 50 : 100) : (red ? 20 : blue ? 60 : 40));
    }
    const std::vector<uint8_t> refined = Run(raw, f);
    std::vector<uint8_t> upright(RgbBytes(f));
    DemosaicStandardUpright(f.W, f.H, upright.data(), raw.data());
    std::vector<uint8_t> flipped(RgbBytes(f));
    DemosaicStandardFlipped(f.W, f.H, flipped.data(), raw.data());

    size_t differFromUpright = 0;
    size_t differFromFlipped = 0;
    // Rows well inside the two flat areas, columns away from the ends.
    for (uint32_t y = 4; y + 4 < f.H; ++y) {
        const uint32_t topOfScene = f.H - 2 - y;  // raw row shown in buffer row y
        if (topOfScene + 4 > f.H / 4 && topOfScene < f.H / 4 + 4) {
            continue;
        }
        for (size_t b = 3 * 4; b < 3 * static_cast<size_t>(f.W - 4); ++b) {
            const size_t i = 3 * static_cast<size_t>(y) * f.W + b;
            differFromUpright += refined[i] != upright[i] ? 1 : 0;
            differFromFlipped += refined[i] != flipped[i] ? 1 : 0;
        }
    }
    EXPECT_EQ(differFromUpright, 0u);
    EXPECT_GT(differFromFlipped, 0u);
}

// Wider than the workspace, narrower than a group, not whole groups, fewer
// than four rows or an odd count of them: the picture is left as it was.
TEST_F(RefinedDemosaicTest, FramesItCannotTakeAreLeftUntouched)
{
    const std::vector<uint8_t> raw = reference::RandomBytes(kRawFrameBytes + 8 * 8, 1);
    std::vector<uint8_t> workspace(kRefinedWorkspaceBytes);
    for (const Format f : {Format{1288, 8}, Format{4, 8}, Format{12, 8}, Format{16, 2}, Format{16, 7}}) {
        SCOPED_TRACE(std::to_string(f.W) + "x" + std::to_string(f.H));
        std::vector<uint8_t> rgb(RgbBytes(f), 0x33);
        RefinedDemosaic(raw.data(), rgb.data(), f.W, f.H, workspace.data());
        EXPECT_TRUE(reference::SameBytes(std::vector<uint8_t>(RgbBytes(f), 0x33), rgb, 3 * f.W));
    }
}

}  // namespace
