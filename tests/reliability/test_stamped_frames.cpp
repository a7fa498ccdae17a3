// The frame stamp the bus chaos relies on: a stamping camera renders every
// byte of frame n as FrameStamp(n), neighbouring frames differ, and the
// check tells a whole frame from one that mixes two.
#include "tests/reliability/reliability_rig.h"

namespace reliability {
namespace {

TEST(StampedFrames, EachFrameCarriesOneLevelAndNeighboursDiffer)
{
    sim::CameraOptions options;
    options.stampFrames = true;
    sim::CameraModel camera(options);
    for (uint64_t n = 0; n < 60; ++n) {
        const std::vector<uint8_t> frame = camera.RenderFrame(n);
        ASSERT_EQ(frame.size(), 1280u * 1024u);
        EXPECT_EQ(WholeFrameStamp(frame.data(), frame.size()), sim::FrameStamp(n)) << "frame " << n;
        EXPECT_NE(sim::FrameStamp(n), sim::FrameStamp(n + 1));
    }
}

TEST(StampedFrames, AMixOfTwoFramesOrAByteNoFrameCarriesIsNotWhole)
{
    std::vector<uint8_t> frame(4 * 524288, sim::FrameStamp(3));
    std::fill(frame.begin() + 524288, frame.end(), sim::FrameStamp(4));
    size_t where = 0;
    EXPECT_EQ(WholeFrameStamp(frame.data(), frame.size(), &where), -1);
    EXPECT_EQ(where, 524288u);
    std::vector<uint8_t> fresh(4096, 0xCD);  // fresh pool fill
    EXPECT_EQ(WholeFrameStamp(fresh.data(), fresh.size()), -1);
}

TEST(StampedFrames, PerSiteTablesKeepAFrameUniformWithinEachSite)
{
    std::vector<uint8_t> frame(8 * 6);
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 8; ++x) frame[y * 8 + x] = uint8_t(10 * ((y & 1) * 2 + (x & 1)) + 1);
    EXPECT_TRUE(UniformPerSite(frame.data(), 8, 6));
    frame[5 * 8 + 3] += 1;  // one blue site from another table
    EXPECT_FALSE(UniformPerSite(frame.data(), 8, 6));
}

}  // namespace
}  // namespace reliability
