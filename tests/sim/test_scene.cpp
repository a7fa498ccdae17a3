/*
 * Checks the light maps that the simulated sensor looks at: the built-in chart's geometry, the
 * names MakeScene accepts, and image files scaled to cover the sensor. The SceneFile fixture
 * writes small images byte by byte into a temporary folder, then loads them through LoadImageScene
 * or MakeScene and samples the result with At. Refused files must throw std::runtime_error with a
 * reason in the message. The PNG cases are built only when BAYERCAM_HAVE_PNG is defined.
 */
#include "sim/scene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#ifdef BAYERCAM_HAVE_PNG
#include <png.h>
#endif

#include "tests/support/temporary_folder.h"

namespace sim {
namespace {

void ExpectRgb(const Rgb& actual, const Rgb& expected, const std::string& where)
{
    EXPECT_FLOAT_EQ(actual.r, expected.r) << where;
    EXPECT_FLOAT_EQ(actual.g, expected.g) << where;
    EXPECT_FLOAT_EQ(actual.b, expected.b) << where;
}

TEST(ChartScene, PatchesHoldTheirColoursOverTheirWholeArea)
{
    const Scene chart = ChartScene();
    ASSERT_EQ(chart.pixels.size(), size_t(kSensorWidth) * kSensorHeight);
    const auto patches = ChartPatches();
    // A fatal check, because the fixed indices up to 7 further down would read past a shorter
    // list.
    ASSERT_EQ(patches.size(), 20u);
    for (const ChartPatch& p : patches) {
        const std::string where = "patch at " + std::to_string(p.x) + "," + std::to_string(p.y);
        ExpectRgb(chart.At(p.x, p.y), p.colour, where);
        // x + width - 1 is the last column inside the patch, so a patch drawn one pixel short or
        // shifted by one is noticed.
        ExpectRgb(chart.At(p.x + p.width - 1, p.y + p.height - 1), p.colour, where);
        ExpectRgb(chart.At(p.x + p.width / 2, p.y + p.height / 2), p.colour, where);
    }
    // Bar 0 is white, bar 7 black, bar 5 red.
    EXPECT_GT(patches[0].colour.g, 0.8f);
    EXPECT_EQ(patches[7].colour.r + patches[7].colour.g + patches[7].colour.b, 0.0f);
    EXPECT_GT(patches[5].colour.r, 0.8f);
    EXPECT_EQ(patches[5].colour.g, 0.0f);
}

TEST(ChartScene, RampRisesFromBlackToWhiteAndTheRingIsRound)
{
    const Scene chart = ChartScene();
    const int row = (kChartRampTop + kChartRampBottom) / 2;
    EXPECT_EQ(chart.At(0, row).g, 0.0f);
    EXPECT_FLOAT_EQ(chart.At(kSensorWidth - 1, row).g, 1.0f);
    // The rise must be strict over 1280 columns, which a ramp stored in 8 bits could not manage:
    // with 256 levels, neighbouring columns would repeat.
    for (int x = 1; x < kSensorWidth; ++x) ASSERT_GT(chart.At(x, row).g, chart.At(x - 1, row).g) << x;

    // On the ring in four directions, off it inside and outside.
    const int cx = kChartCircleX, cy = kChartCircleY, r = kChartCircleRadius;
    for (auto [x, y] : {std::pair{cx + r, cy}, {cx - r, cy}, {cx, cy + r}, {cx, cy - r}})
        EXPECT_FLOAT_EQ(chart.At(x, y).g, 0.9f) << x << "," << y;
    // Both the centre and a point 10 columns outside show the background, so the shape is a ring
    // and not a filled disc.
    EXPECT_FLOAT_EQ(chart.At(cx, cy).g, 0.25f);
    EXPECT_FLOAT_EQ(chart.At(cx + r + 10, cy).g, 0.25f);
}

TEST(ChartScene, FineLinesAlternateAtTheirPeriod)
{
    // The phase matters as well as the period: column 16 and row 840 are bright (0.9), column 17
    // and row 841 dark (0.1).
    const Scene chart = ChartScene();
    // Period-2 vertical lines start at column 16, rows 656..823.
    for (int x = 16; x < 16 + 8; ++x) EXPECT_FLOAT_EQ(chart.At(x, 700).g, (x - 16) % 2 == 0 ? 0.9f : 0.1f) << x;
    // Period-2 horizontal lines start at row 840.
    for (int y = 840; y < 848; ++y) EXPECT_FLOAT_EQ(chart.At(20, y).g, (y - 840) % 2 == 0 ? 0.9f : 0.1f) << y;
}

TEST(MakeScene, NamesTheBuiltInScenes)
{
    EXPECT_FLOAT_EQ(MakeScene("flat").At(100, 900).g, 0.5f);
    EXPECT_FLOAT_EQ(MakeScene("dark").At(640, 512).r, 0.0f);
    // The point (5, 5) lies in the first patch, the white bar, so its colour identifies the chart.
    EXPECT_FLOAT_EQ(MakeScene("chart").At(5, 5).r, ChartPatches()[0].colour.r);
}

class SceneFile : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test writes files relative
    // to an empty path.
    void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }
    std::string Write(const std::string& name, const std::string& bytes)
    {
        const std::string path = (dir_ / name).string();
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the path is returned. Binary mode stops newline translation, which would alter
        // the pixel data on Windows.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    support::TemporaryFolder folder_{"bayercam-scene"};
    // Members are initialised in declaration order, so folder_ must stay above dir_, which reads
    // its path.
    const std::filesystem::path dir_{folder_.Path()};
};

// A 4 x 2 image is wider than the sensor: covering the 1024 rows takes a
// scale of 512, so its width spans 2048 columns, cropped to the middle 1280.
TEST_F(SceneFile, PpmIsScaledToCoverTheSensorAndCroppedAboutItsCentre)
{
    std::string ppm = "P6\n# a comment\n4 2\n255\n";
    const unsigned char pixels[2][4][3] = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}},
                                           {{0, 0, 0}, {51, 102, 153}, {255, 255, 0}, {0, 255, 255}}};
    // The explicit length is needed because the pixels contain zero bytes, at which a C string
    // would end.
    ppm.append(reinterpret_cast<const char*>(pixels), sizeof pixels);
    const Scene scene = LoadImageScene(Write("small.ppm", ppm));
    // Column 0 of the sensor lies at source u = (0.5 - 640) / 512 + 2 - 0.5 = 0.25:
    // between source columns 0 and 1. The sensor's middle column sits at the
    // source's centre, between columns 1 and 2.
    const Rgb topLeft = scene.At(0, 0);
    // At u = 0.25 the mix is three parts red and one part green. Row 0 maps to about -0.5
    // vertically, above the first source row, so the black pixel below it adds nothing.
    EXPECT_NEAR(topLeft.r, 0.75f, 0.01f);
    EXPECT_NEAR(topLeft.g, 0.25f, 0.01f);
    EXPECT_NEAR(topLeft.b, 0.0f, 0.01f);
    const Rgb bottomCentre = scene.At(640, kSensorHeight - 1);
    // Column 640 maps to u = 1.501, halfway between (51, 102, 153) and (255, 255, 0). Red is
    // therefore (0.2 + 1.0) / 2 = 0.6 and blue 0.3.
    EXPECT_NEAR(bottomCentre.r, (0.2f + 1.0f) / 2, 0.01f);
    EXPECT_NEAR(bottomCentre.b, (0.6f + 0.0f) / 2, 0.01f);
}

TEST_F(SceneFile, SixteenBitPpmKeepsItsPrecision)
{
    std::string ppm = "P6 1 1 65535\n";
    // With a maxval above 255 each channel takes two bytes, high byte first: 0x80 0x00 is 32768.
    // Swapped bytes would give 128, and a reduction to 8 bits would turn the final value of 1 into
    // 0.
    const unsigned char sample[6] = {0x80, 0x00, 0xFF, 0xFF, 0x00, 0x01};
    ppm.append(reinterpret_cast<const char*>(sample), sizeof sample);
    const Scene scene = LoadImageScene(Write("deep.ppm", ppm));
    EXPECT_NEAR(scene.At(300, 300).r, 32768.0f / 65535.0f, 1e-6f);
    EXPECT_FLOAT_EQ(scene.At(300, 300).g, 1.0f);
    EXPECT_NEAR(scene.At(300, 300).b, 1.0f / 65535.0f, 1e-9f);
}

TEST_F(SceneFile, LoadingErrorsNameTheFileAndTheReason)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    // Each file is meant to fail for one reason. The wide one carries all its pixels, so only its
    // size can be refused, while 8192 x 8192 is allowed and fails on its data: 8192 x 8192 x 3
    // channels x 2 bytes = 402653184. The sides 65536 x 65536 multiply to 2^32, which is 0 in 32
    // bits.
    const Case cases[] = {
        {"text.ppm", "P3\n1 1\n255\n0 0 0\n", "not a binary PPM"},
        {"short.ppm", "P6\n2 2\n255\n" + std::string(5, 'x'), "truncated"},
        {"zero.ppm", "P6\n0 2\n255\n", "unsupported size"},
        {"maxval.ppm", "P6\n1 1\n70000\n", "maxval"},
        // Sizes are judged from the header, before any pixel is read.
        {"wide.ppm", "P6\n8193 1\n255\n" + std::string(8193 * 3, 'x'),
         "unsupported size 8193 x 1 (at most 8192 x 8192)"},
        {"huge.ppm", "P6\n65536 65536\n255\n" + std::string(100, 'x'), "unsupported size 65536 x 65536"},
        {"claims.ppm", "P6\n8192 8192\n65535\n" + std::string(100, 'x'), "truncated: 100 of 402653184 pixel bytes"},
        {"letters.ppm", "P6\nten 2\n255\n", "width is not a number"},
        {"picture.gif", "GIF89a", "unknown image type"},
#ifdef BAYERCAM_HAVE_PNG
        {"broken.png", "\x89PNG\r\n\x1a\n garbage", "not a readable PNG"},
#endif
    };
    for (const Case& c : cases) {
        const std::string path = Write(c.name, c.bytes);
        try {
            MakeScene(path);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(path), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
    // The folder carries an image extension so that its name alone does not get it refused as an
    // unknown type.
    std::filesystem::create_directory(dir_ / "folder.ppm");
    for (auto [name, reason] : {std::pair{"missing.ppm", "cannot open"}, {"folder.ppm", "is a folder, not a file"}}) {
        try {
            MakeScene((dir_ / name).string());
            ADD_FAILURE() << name << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
}

TEST_F(SceneFile, ImageSidesAreBoundedAt8192Pixels)
{
    std::string ppm = "P6\n8192 1\n255\n";
    // At one row high, the image is scaled by 1024 to cover the sensor, and only a narrow middle
    // part of its 8192 columns is used.
    ppm.append(8192 * 3, '\xff');
    EXPECT_FLOAT_EQ(LoadImageScene(Write("widest.ppm", ppm)).At(640, 512).g, 1.0f);
#ifdef BAYERCAM_HAVE_PNG
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = 8193;
    png.height = 1;
    png.format = PNG_FORMAT_RGB;
    const std::vector<uint8_t> rgb(8193 * 3, 0x80);
    const std::string path = (dir_ / "too-wide.png").string();
    // The oversized PNG itself must be valid, or the load below would fail for another reason. A
    // row stride of 0 tells libpng that the rows are tightly packed.
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr)) << png.message;
    try {
        LoadImageScene(path);
        ADD_FAILURE() << "an image of 8193 x 1 loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unsupported size 8193 x 1"), std::string::npos) << e.what();
    }
#endif
}

#ifdef BAYERCAM_HAVE_PNG
TEST_F(SceneFile, PngOfTheSensorSizeIsTakenPixelForPixel)
{
    std::vector<uint8_t> rgb(size_t(kSensorWidth) * kSensorHeight * 3);
    // Neighbouring bytes differ by 7 modulo 251 and each row of 3840 bytes starts at another point
    // of the pattern, so swapped channels or a shift by one pixel or row changes the values.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 % 251);
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = kSensorWidth;
    png.height = kSensorHeight;
    png.format = PNG_FORMAT_RGB;
    const std::string path = (dir_ / "full.png").string();
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr)) << png.message;

    const Scene scene = MakeScene(path);
    // The image matches the sensor size, so the scale is 1 and sites fall exactly on source
    // pixels. The four corners would reveal a crop or half-pixel shift.
    for (auto [x, y] : {std::pair{0, 0}, {1279, 0}, {0, 1023}, {1279, 1023}, {641, 333}}) {
        const size_t at = (size_t(y) * kSensorWidth + x) * 3;
        ExpectRgb(scene.At(x, y), {rgb[at] / 255.0f, rgb[at + 1] / 255.0f, rgb[at + 2] / 255.0f},
                  std::to_string(x) + "," + std::to_string(y));
    }
}
#endif

}  // namespace
}  // namespace sim
