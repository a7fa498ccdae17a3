#include "driver/pipeline/flat_field.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void ComputeGainMap(uint32_t W, uint32_t H, const uint8_t* raw, int16_t* gainMap)
{
    const uint32_t x0 = W / 4;
    const uint32_t x1 = W - W / 4;
    const uint32_t y0 = H / 4;
    const uint32_t y1 = H - H / 4;
    uint32_t sumA = 0;
    uint32_t sumB = 0;
    uint32_t sumC = 0;
    uint32_t cells = 1;  // the count starts at 1: a uniform level L measures L - 1
    for (uint32_t y = y0; y < y1; y += 2) {
        const uint8_t* row = raw + y * W;
        const uint8_t* next = row + W;
        for (uint32_t x = x0; x < x1; x += 2) {
            sumA += row[x];
            sumB += next[x];
            sumC += next[x + 1];
            ++cells;
        }
    }
    const uint32_t target = (3 * (sumA / cells) + 6 * (sumB / cells) + sumC / cells) / 10;

    // The gain depends only on the pixel value, so divide once per value.
    int16_t gainOf[256];
    for (uint32_t v = 0; v < 256; ++v) {
        gainOf[v] = static_cast<int16_t>(64 * target / std::max(v, 1u));
    }
    const uint32_t pixels = W * H;
    for (uint32_t k = 0; k < pixels; ++k) {
        gainMap[k] = gainOf[raw[k]];
    }
}

namespace {

uint8_t ScalePixel(uint8_t pixel, int16_t gain)
{
    const int32_t scaled = (int32_t{pixel} * gain) >> 6;
    return static_cast<uint8_t>(std::clamp(scaled, 0, 255));
}

#if defined(__SSE2__)
// Eight pixels: the 32-bit products are rebuilt from both 16-bit halves, so
// nothing is lost before the shift; the two saturating packs are the clamp.
void ScaleEightPixels(uint8_t* pixels, const int16_t* gains)
{
    const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels)), _mm_setzero_si128());
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gains));
    const __m128i low = _mm_mullo_epi16(p, g);
    const __m128i high = _mm_mulhi_epi16(p, g);
    const __m128i first = _mm_srai_epi32(_mm_unpacklo_epi16(low, high), 6);
    const __m128i second = _mm_srai_epi32(_mm_unpackhi_epi16(low, high), 6);
    const __m128i scaled = _mm_packs_epi32(first, second);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels), _mm_packus_epi16(scaled, scaled));
}
#endif

}  // namespace

void ApplyGainMap(uint32_t W, uint32_t H, uint8_t* raw, const int16_t* gainMap)
{
    const uint32_t pixels = W * H;
    uint32_t k = 0;
#if defined(__SSE2__)
    for (; k + 8 <= pixels; k += 8) {
        ScaleEightPixels(raw + k, gainMap + k);
    }
#endif
    for (; k < pixels; ++k) {
        raw[k] = ScalePixel(raw[k], gainMap[k]);
    }
}
