#include "sim/raw_renderer.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// Bayer colour of a site: 0 red, 1 green, 2 blue.
int SiteColour(uint64_t x, uint64_t y)
{
    if ((y & 1) == 0) return (x & 1) == 0 ? 0 : 1;
    return (x & 1) == 0 ? 1 : 2;
}

uint64_t SplitMix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Sum of two uniform bytes minus 255: a triangular variate in -255..255
// whose standard deviation is this.
constexpr float kTriangularSigma = 104.5f;

// Per-frame constants of one site colour.
struct ColourTerms {
    float scale;       // light to level
    float sigma[256];  // noise by level, in triangular units
};

// Pass 1 of a row: the mean level of the binned sites of each frame pixel.
// Stuck sites count with their stuck value; levels are capped at 1024.
template <uint32_t ScaleX, uint32_t ScaleY>
void RowLevels(const float* const rows[ScaleY], const uint32_t* columns, const float scale[2], uint32_t width,
               float* level)
{
    constexpr float inverseCount = 1.0f / float(ScaleX * ScaleY);
    for (uint32_t x = 0; x < width; ++x) {
        const float k = scale[x & 1];
        float sum = 0;
        for (uint32_t b = 0; b < ScaleY; ++b)
            for (uint32_t a = 0; a < ScaleX; ++a) {
                const float l = rows[b][columns[size_t(x) * ScaleX + a]];
                sum += l >= 0 ? l * k : -1.0f - l;
            }
        level[x] = std::min(sum * inverseCount, 1024.0f);
    }
}

// Pass 1 for an unbinned row that lies on the sensor: contiguous sites.
// Stuck sites read 0 here and are set afterwards.
void ContiguousRowLevels(const float* sites, const float scale[2], uint32_t width, float* level)
{
    for (uint32_t x = 0; x < width; ++x) level[x] = std::min(std::max(sites[x] * scale[x & 1], 0.0f), 1024.0f);
}

// Pass 2 of a row: noise and quantisation. sigma[c][level] is the noise
// of colour c (0: even columns, 1: odd) in triangular units.
void QuantiseRow(const float* level, const uint16_t* noise, const float (*const sigma[2])[256], uint32_t width,
                 uint8_t* out)
{
    for (uint32_t x = 0; x < width; ++x) {
        const float l = level[x];
        const float triangular = float(int(noise[x] & 0xFF) + int(noise[x] >> 8) - 255);
        // Levels are capped at 1024 and the noise is small, so the
        // conversions cannot overflow; clamping the integers keeps it branch-free.
        const int v = int(l + triangular * (*sigma[x & 1])[std::min(int(l), 255)] + 0.5f);
        out[x] = static_cast<uint8_t>(std::min(std::max(v, 0), 255));
    }
}

template <uint32_t ScaleX, uint32_t ScaleY>
void RenderRows(const float* light, uint32_t stride, const float* blackRow, const SensorWindow& window, uint32_t width,
                uint32_t height, const ColourTerms terms[3], uint64_t rngState, uint8_t* out)
{
    // Sensor column of each (frame column, bin member); off-sensor columns
    // read the black column at index kSensorWidth.
    std::vector<uint32_t> columns(size_t(width) * ScaleX);
    for (uint32_t x = 0; x < width; ++x)
        for (uint32_t a = 0; a < ScaleX; ++a) {
            uint64_t base = ScaleX == 1 ? x : 4 * uint64_t(x / 2) + (x & 1);
            uint64_t c = window.x + base + 2 * a;
            columns[size_t(x) * ScaleX + a] = c < uint64_t(kSensorWidth) ? uint32_t(c) : kSensorWidth;
        }
    const bool contiguous = ScaleX == 1 && ScaleY == 1 && window.x + width <= uint64_t(kSensorWidth);
    // Even rows hold red and green sites, odd rows green and blue.
    const float scale[2][2] = {{terms[0].scale, terms[1].scale}, {terms[1].scale, terms[2].scale}};
    const float(*const sigma[2][2])[256] = {{&terms[0].sigma, &terms[1].sigma}, {&terms[1].sigma, &terms[2].sigma}};

    std::vector<float> level(width);
    // Two random bytes per pixel, drawn a row at a time, four pixels per draw.
    std::vector<uint16_t> noise((width + 3) & ~3u);
    uint64_t rng = rngState;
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
        const uint32_t parity = y & 1;
        if (contiguous)
            ContiguousRowLevels(rows[0] + window.x, scale[parity], width, level.data());
        else
            RowLevels<ScaleX, ScaleY>(rows, columns.data(), scale[parity], width, level.data());
        QuantiseRow(level.data(), noise.data(), sigma[parity], width, out + size_t(y) * width);
    }
}

}  // namespace

SensorWindow WindowOf(const FrameSettings& settings)
{
    SensorWindow window;
    window.x = settings.offsetX & ~1u;
    window.y = settings.offsetY & ~1u;
    const bool doubling = (settings.control & 1) != 0;
    window.scaleX = doubling && settings.width <= 640 ? 2 : 1;
    window.scaleY = doubling && settings.height <= 512 ? 2 : 1;
    return window;
}

RawRenderer::RawRenderer(const Scene& scene, const SensorOptions& options, uint64_t seed)
    : options_(options), seed_(seed), light_(size_t(kStride) * (kSensorHeight + 1), 0.0f)
{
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

float RawRenderer::SiteLevel(uint32_t x, uint32_t y) const
{
    float l = light_[size_t(y) * kStride + x];
    return l >= 0 ? l : -1.0f - l;
}

void RawRenderer::Render(const FrameSettings& settings, uint64_t frameNumber, uint8_t* out) const
{
    if (settings.width == 0 || settings.height == 0) return;
    const SensorWindow window = WindowOf(settings);
    const float exposure = float(settings.exposal) / 100.0f;

    // Noise, per colour: read noise grows with the analogue gain, shot
    // noise with the level and the gain; binning averages it down.
    ColourTerms terms[3];
    const float units = options_.noise / kTriangularSigma / std::sqrt(float(window.scaleX * window.scaleY));
    for (int c = 0; c < 3; ++c) {
        const float gain = float(settings.gain[size_t(c)]) / 25.0f;
        const float noiseGain = std::max(gain, 1.0f);
        terms[c].scale = std::min(exposure * gain, 1.0e6f);
        for (int level = 0; level < 256; ++level)
            terms[c].sigma[level] = units * std::sqrt(0.64f * noiseGain * noiseGain + 0.03f * noiseGain * float(level));
    }
    const uint64_t rng = SplitMix64(seed_ ^ SplitMix64(frameNumber)) | 1u;
    const float* blackRow = light_.data() + size_t(kSensorHeight) * kStride;
    const float* light = light_.data();
    if (window.scaleX == 1 && window.scaleY == 1)
        RenderRows<1, 1>(light, kStride, blackRow, window, settings.width, settings.height, terms, rng, out);
    else if (window.scaleX == 2 && window.scaleY == 1)
        RenderRows<2, 1>(light, kStride, blackRow, window, settings.width, settings.height, terms, rng, out);
    else if (window.scaleX == 1)
        RenderRows<1, 2>(light, kStride, blackRow, window, settings.width, settings.height, terms, rng, out);
    else
        RenderRows<2, 2>(light, kStride, blackRow, window, settings.width, settings.height, terms, rng, out);
    // Unbinned stuck sites read exactly their value, without noise.
    if (options_.stuckPixels && window.scaleX == 1 && window.scaleY == 1)
        for (const StuckPixel& p : kStuckPixels)
            if (p.x >= window.x && p.x - window.x < settings.width && p.y >= window.y &&
                p.y - window.y < settings.height)
                out[size_t(p.y - window.y) * settings.width + (p.x - window.x)] = p.value;
}

}  // namespace sim
