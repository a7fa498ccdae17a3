// Renders the raw 8-bit Bayer frames of the simulated sensor: red at (even
// row, even column), blue at (odd row, odd column), green elsewhere, exactly
// the layout the driver expects on the wire.
//
// The scene is folded once, at construction, into one light value per sensor
// site (the colour of that site, lens vignetting and the colour cast of the
// filters included); a frame then only scales, bins, adds noise and
// quantises, so 1280 x 1024 frames at 40 frames/s fit on one core.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/scene.h"

namespace sim {

// A sensor site that reads the same whatever the light: value 255 (stuck
// bright) or 0 (stuck dark). Sensor coordinates, at least 4 from every edge
// and far from each other, so that a comparison with the same-colour
// neighbours two sites away finds each one on an evenly lit frame.
struct StuckPixel {
    uint32_t x, y;
    uint8_t value;
};
inline constexpr std::array<StuckPixel, 12> kStuckPixels{{
    {37, 21, 255},
    {150, 98, 0},
    {301, 200, 255},
    {420, 333, 0},
    {555, 411, 255},
    {610, 470, 0},
    {700, 120, 255},
    {901, 641, 0},
    {1001, 777, 255},
    {1200, 901, 0},
    {1150, 1000, 255},
    {333, 888, 0},
}};

struct SensorOptions {
    // Raw level of scene light 1.0 in the image centre at Exposal 100 and
    // Gain 25, before the colour cast.
    float whiteLevel = 220.0f;
    // Lens falloff: light x 1 / (1 + vignetting r^2)^2, r = 1 at the corners
    // (0.24 leaves 65 % in the corners).
    float vignetting = 0.24f;
    // Filter response of the red, green and blue sites.
    Rgb cast{1.08f, 1.0f, 0.9f};
    // Scale of the noise model (read noise growing with gain, shot noise
    // growing with level); 0 renders without noise.
    float noise = 1.0f;
    bool stuckPixels = true;
};

// The command fields a frame is rendered with.
struct FrameSettings {
    uint32_t width = 1280, height = 1024;
    uint32_t offsetX = 0, offsetY = 0;
    uint32_t exposal = 100;
    std::array<uint8_t, 3> gain{25, 25, 25};  // red, green and blue sites
    uint8_t control = 1;
};

// Where a frame lies on the sensor. The origin is the commanded offset with
// bit 0 cleared, so a frame always starts on a red site. With Control bit 0,
// a width of at most 640 (a height of at most 512) samples twice as many
// columns (rows): each frame pixel is the mean of the two same-colour sensor
// sites 0 and 2 apart in that direction, frame pixel x covering sensor
// columns 4 (x / 2) + x mod 2 and that + 2. Sites off the sensor are black.
struct SensorWindow {
    uint64_t x = 0, y = 0;
    uint32_t scaleX = 1, scaleY = 1;
};
SensorWindow WindowOf(const FrameSettings& settings);

class RawRenderer {
public:
    RawRenderer(const Scene& scene, const SensorOptions& options, uint64_t seed);

    // Writes settings.width x settings.height bytes to out. The same
    // settings, seed and frame number give the same bytes. Brightness is
    // light x Exposal / 100 x Gain / 25, saturating at 255. Safe to call from
    // several threads at once.
    void Render(const FrameSettings& settings, uint64_t frameNumber, uint8_t* out) const;

    // Noise-free level of one sensor site at Exposal 100 and Gain 25, before
    // saturation (a stuck site reports its stuck value).
    float SiteLevel(uint32_t x, uint32_t y) const;

private:
    static constexpr uint32_t kStride = kSensorWidth + 1;  // one black column past each row
    SensorOptions options_;
    uint64_t seed_;
    // (kSensorHeight + 1) rows of kStride: the light of each site, or -1 - v
    // for a site stuck at v. The last row and column are black, so sites off
    // the sensor read from them.
    std::vector<float> light_;
};

}  // namespace sim
