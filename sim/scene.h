// The light that falls on the simulated sensor: one RGB value per sensor
// pixel (1280 x 1024), linear, 0 = black and 1 = the brightest light the
// camera sees at its default exposure and gain. The raw renderer samples it;
// nothing here knows about Bayer sites, exposure or noise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr int kSensorWidth = 1280;
constexpr int kSensorHeight = 1024;

struct Rgb {
    float r = 0, g = 0, b = 0;
};

struct Scene {
    int width = kSensorWidth;
    int height = kSensorHeight;
    std::vector<Rgb> pixels;  // row after row, top row first

    const Rgb& At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    Rgb& At(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Built-in test chart, top to bottom: eight colour bars (white, yellow, cyan,
// green, magenta, red, blue, black); two rows of six patches of the colours
// in kChartPatches; a grey ramp from black at the left to white at the
// right; then fine line groups on the left half and a circle on the right.
Scene ChartScene();
// Evenly lit grey of this level.
Scene FlatScene(float level = 0.5f);
Scene DarkScene();
// A PNG (when built with libpng) or binary PPM (P6, maxval up to 65535),
// a regular file of at most 8192 pixels a side, scaled to cover the sensor
// with its aspect kept and cropped about its centre. Stored values are
// taken as light unchanged. Throws std::runtime_error naming the file and
// the reason on any failure.
Scene LoadImageScene(const std::string& path);
// "chart", "flat", "dark", or the path of an image file (as above).
Scene MakeScene(const std::string& name);

// Chart layout, in sensor rows and columns, for tests and calibration tools.
struct ChartPatch {
    int x, y, width, height;
    Rgb colour;
};
// The 8 bars and 12 patches, in that order.
std::vector<ChartPatch> ChartPatches();
constexpr int kChartRampTop = 512, kChartRampBottom = 640;  // rows [top, bottom)
constexpr int kChartCircleX = 960, kChartCircleY = 832, kChartCircleRadius = 160;

}  // namespace sim
