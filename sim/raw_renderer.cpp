#include "sim/raw_renderer.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// Bayer colour of a site: 0 red, 1 green, 2 blue.
int SiteColour(uint64_t x, uint64_t y) {
    if ((y & 1) == 0) return (x & 1) == 0 ? 0 : 1;
    return (x & 1) == 0 ? 1 : 2;
}

uint64_t SplitMix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Sum of two uniform bytes minus 255: a triangular variate in -255..255
// whose standard deviation is this.
constexpr float kTriangularSigma = 104.5f;

// Per-frame parameters of one row parity: the two colours of its sites.
struct RowColours {
    float scale[2];                  // light to level
    const float* sigma[2];           // noise table of each colour, by level
};

template <uint32_t ScaleX, uint32_t ScaleY>
void RenderRows(const float* light, uint32_t stride, const float* blackRow, const SensorWindow& window,
                uint32_t width, uint32_t height, const RowColours parity[2], uint64_t rngState,
                uint8_t* out) {
    // Sensor column of each (frame column, bin member); off-sensor columns
    // read the black column at index kSensorWidth.
    std::vector<uint32_t> columns(size_t(width) * ScaleX);
    for (uint32_t x = 0; x < width; ++x)
        for (uint32_t a = 0; a < ScaleX; ++a) {
            uint64_t base = ScaleX == 1 ? x : 4 * uint64_t(x / 2) + (x & 1);
            uint64_t c = window.x + base + 2 * a;
            columns[size_t(x) * ScaleX + a] = c < uint64_t(kSensorWidth) ? uint32_t(c) : kSensorWidth;
        }
    constexpr float inverseCount = 1.0f / float(ScaleX * ScaleY);
    uint64_t rng = rngState;
    // Two random bytes per pixel, drawn a row at a time, four pixels per draw.
    std::vector<uint16_t> noise((width + 3) & ~3u);
    for (uint32_t y = 0; y < height; ++y) {
        for (size_t i = 0; i < noise.size(); i += 4) {
            rng ^= rng << 13;
            rng ^= rng >> 7;
            rng ^= rng << 17;
            for (size_t k = 0; k < 4; ++k) noise[i + k] = uint16_t(rng >> (16 * k));
        }
        const float* rows[ScaleY];
        for (uint32_t b = 0; b < ScaleY; ++b) {
            uint64_t base = ScaleY == 1 ? y : 4 * uint64_t(y / 2) + (y & 1);
            uint64_t r = window.y + base + 2 * b;
            rows[b] = r < uint64_t(kSensorHeight) ? light + size_t(r) * stride : blackRow;
        }
        const RowColours& colours = parity[y & 1];
        uint8_t* line = out + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t site = x & 1;
            const float scale = colours.scale[site];
            const uint32_t* cols = &columns[size_t(x) * ScaleX];
            float level = 0;
            bool stuck = false;
            for (uint32_t b = 0; b < ScaleY; ++b)
                for (uint32_t a = 0; a < ScaleX; ++a) {
                    float l = rows[b][cols[a]];
                    if (l >= 0) {
                        level += l * scale;
                    } else {
                        level += -1.0f - l;
                        stuck = true;
                    }
                }
            level = std::min(level * inverseCount, 1024.0f);
            // A stuck site that is not binned with others reads exactly its value.
            if (ScaleX * ScaleY == 1 && stuck) {
                line[x] = static_cast<uint8_t>(level);
                continue;
            }
            const int triangular = int(noise[x] & 0xFF) + int(noise[x] >> 8) - 255;
            float v = level + float(triangular) * colours.sigma[site][std::min(int(level), 255)] + 0.5f;
            line[x] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
        }
    }
}

}  // namespace

SensorWindow WindowOf(const FrameSettings& settings) {
    SensorWindow window;
    window.x = settings.offsetX & ~1u;
    window.y = settings.offsetY & ~1u;
    const bool doubling = (settings.control & 1) != 0;
    window.scaleX = doubling && settings.width <= 640 ? 2 : 1;
    window.scaleY = doubling && settings.height <= 512 ? 2 : 1;
    return window;
}

RawRenderer::RawRenderer(const Scene& scene, const SensorOptions& options, uint64_t seed)
    : options_(options), seed_(seed), light_(size_t(kStride) * (kSensorHeight + 1), 0.0f) {
    const float cast[3] = {options.cast.r, options.cast.g, options.cast.b};
    const float cornerSquared = 640.0f * 640.0f + 512.0f * 512.0f;
    for (uint32_t y = 0; y < uint32_t(kSensorHeight); ++y)
        for (uint32_t x = 0; x < uint32_t(kSensorWidth); ++x) {
            const Rgb& rgb = scene.At(int(x) * scene.width / kSensorWidth, int(y) * scene.height / kSensorHeight);
            const int colour = SiteColour(x, y);
            const float value = colour == 0 ? rgb.r : colour == 1 ? rgb.g : rgb.b;
            const float dx = x + 0.5f - 640.0f, dy = y + 0.5f - 512.0f;
            const float falloff = 1.0f + options.vignetting * (dx * dx + dy * dy) / cornerSquared;
            light_[size_t(y) * kStride + x] =
                std::max(0.0f, value) * options.whiteLevel * cast[colour] / (falloff * falloff);
        }
    if (options.stuckPixels)
        for (const StuckPixel& p : kStuckPixels) light_[size_t(p.y) * kStride + p.x] = -1.0f - p.value;
}

float RawRenderer::SiteLevel(uint32_t x, uint32_t y) const {
    float l = light_[size_t(y) * kStride + x];
    return l >= 0 ? l : -1.0f - l;
}

void RawRenderer::Render(const FrameSettings& settings, uint64_t frameNumber, uint8_t* out) const {
    if (settings.width == 0 || settings.height == 0) return;
    const SensorWindow window = WindowOf(settings);
    const float exposure = float(settings.exposal) / 100.0f;
    const float binning = std::sqrt(float(window.scaleX * window.scaleY));

    // Noise standard deviation by level, per colour: read noise grows with
    // the analogue gain, shot noise with the level and the gain; binning
    // averages it down.
    std::array<std::array<float, 256>, 3> sigma;
    float scale[3];
    for (int c = 0; c < 3; ++c) {
        const float gain = float(settings.gain[size_t(c)]) / 25.0f;
        scale[c] = std::min(exposure * gain, 1.0e6f);
        for (int level = 0; level < 256; ++level) {
            const float read = 0.8f * std::max(gain, 1.0f);
            const float variance = read * read + 0.03f * std::max(gain, 1.0f) * float(level);
            sigma[size_t(c)][size_t(level)] =
                options_.noise * std::sqrt(variance) / binning / kTriangularSigma;
        }
    }
    // Colours of even rows (red, green) and odd rows (green, blue).
    const RowColours parity[2] = {{{scale[0], scale[1]}, {sigma[0].data(), sigma[1].data()}},
                                  {{scale[1], scale[2]}, {sigma[1].data(), sigma[2].data()}}};

    const uint64_t rng = SplitMix64(seed_ ^ SplitMix64(frameNumber)) | 1u;
    const float* blackRow = light_.data() + size_t(kSensorHeight) * kStride;
    const float* light = light_.data();
    if (window.scaleX == 1 && window.scaleY == 1)
        RenderRows<1, 1>(light, kStride, blackRow, window, settings.width, settings.height, parity, rng, out);
    else if (window.scaleX == 2 && window.scaleY == 1)
        RenderRows<2, 1>(light, kStride, blackRow, window, settings.width, settings.height, parity, rng, out);
    else if (window.scaleX == 1)
        RenderRows<1, 2>(light, kStride, blackRow, window, settings.width, settings.height, parity, rng, out);
    else
        RenderRows<2, 2>(light, kStride, blackRow, window, settings.width, settings.height, parity, rng, out);
}

}  // namespace sim
