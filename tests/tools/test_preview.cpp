// The live view's pieces: the scaled picture, the scale a page gets and the
// requests a page may send.
#include <gtest/gtest.h>

#include "tools/bayercam/preview.h"

namespace {

TEST(Preview, DownscaleAveragesEachBlockRounded)
{
    // 4 x 2 BGR pixels; blue, green, red of each block of 2 x 2.
    const std::vector<uint8_t> frame = {
        0, 10, 255, 1, 20, 255, 100, 0, 7, 101, 0, 7,  //
        0, 30, 255, 1, 40, 254, 102, 0, 8, 103, 1, 9,  //
    };
    EXPECT_EQ(tools::Downscale(frame, 4, 2, 2), (std::vector<uint8_t>{1, 25, 255, 102, 0, 8}));
    EXPECT_EQ(tools::Downscale(frame, 4, 2, 1), frame);
    EXPECT_THROW(tools::Downscale(frame, 4, 2, 4), std::runtime_error);  // 2 rows are no block of 4
}

TEST(Preview, TheScaleKeepsThePictureAtLeastAsWideAsShown)
{
    struct Case {
        uint32_t width, shown, scale;
    };
    for (const Case& c :
         {Case{1280, 0, 1}, Case{1280, 1281, 1}, Case{1280, 641, 1}, Case{1280, 640, 2}, Case{1280, 321, 2},
          Case{1280, 320, 4}, Case{1280, 1, 4}, Case{800, 390, 2}, Case{1022, 200, 2}})
        EXPECT_EQ(tools::PreviewScale(c.width, c.shown), c.scale) << c.width << " shown " << c.shown;
}

TEST(Preview, ALiveRequestIsAFrameNumberAndAWidthAndNothingElse)
{
    const auto viewer = tools::ParseLiveRequest(R"({"after": 12, "width": 640})");
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->after, 12u);
    EXPECT_EQ(viewer->shownWidth, 640u);
    for (const char* wrong :
         {"", "{}", "[]", "12", R"({"after": 1})", R"({"after": 1, "width": 2, "x": 3})",
          R"({"after": -1, "width": 2})", R"({"after": 1.5, "width": 2})", R"({"after": 1, "width": 65536})",
          R"({"after": 1e400, "width": 2})", R"({"after": "1", "width": 2})", "{\"after\": 1, \"width\": 2\xff}"})
        EXPECT_FALSE(tools::ParseLiveRequest(wrong)) << wrong;
    EXPECT_FALSE(tools::ParseLiveRequest(std::string(2000, ' ') + R"({"after": 1, "width": 2})"));
}

TEST(Preview, HistogramsCountOnePixelOfEachBlockOfTheStep)
{
    // 4 x 2 pixels, grey levels 0..7: a step of 2 counts pixels 0, 2 of the first row.
    std::vector<uint8_t> frame;
    for (uint8_t v = 0; v < 8; ++v) frame.insert(frame.end(), {v, v, v});
    const tools::FrameAnalysis all = tools::AnalyseFrame(frame, 4), some = tools::AnalyseFrame(frame, 4, 2);
    EXPECT_DOUBLE_EQ(all.meanLuma, 3.5);
    EXPECT_EQ(some.luma[0] + some.luma[2], 2u);
    EXPECT_DOUBLE_EQ(some.meanRed, 1.0);
}

}  // namespace
