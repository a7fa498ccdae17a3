#include "driver/pipeline/shading.h"

#include <cstddef>

#include "driver/pipeline/rgb24_sse2.h"

namespace {

constexpr uint32_t kWindowHalfWidth = 320;
constexpr uint32_t kWindowHalfHeight = 192;
constexpr uint32_t kWindowPixels = 4 * kWindowHalfWidth * kWindowHalfHeight;  // 245,760

}  // namespace

void BuildShadingTables(const uint8_t* rgb, uint32_t W, uint32_t H, uint8_t* const table[3])
{
    if (W < 2 * kWindowHalfWidth || H < 2 * kWindowHalfHeight) {
        return;
    }
    // At most 245,760 x 255 per byte: fits 32 bits.
    uint32_t sum[3] = {0, 0, 0};
    for (uint32_t y = H / 2 - kWindowHalfHeight; y < H / 2 + kWindowHalfHeight; ++y) {
        const uint8_t* pixel = rgb + 3 * (static_cast<size_t>(y) * W + (W / 2 - kWindowHalfWidth));
        for (uint32_t x = 0; x < 2 * kWindowHalfWidth; ++x, pixel += 3) {
            sum[0] += pixel[0];
            sum[1] += pixel[1];
            sum[2] += pixel[2];
        }
    }
    // The correction depends only on the byte value: one lookup table per colour byte.
    uint8_t correction[3][256];
    for (int k = 0; k < 3; ++k) {
        const int mean = static_cast<int>(sum[k] / kWindowPixels);
        for (int value = 0; value < 256; ++value) {
            const int deficit = mean - value;
            correction[k][value] = static_cast<uint8_t>(deficit >= 5 ? deficit / 5 * 5 : 0);
        }
    }
    const size_t pixels = static_cast<size_t>(W) * H;
    uint8_t* table0 = table[0];
    uint8_t* table1 = table[1];
    uint8_t* table2 = table[2];
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* pixel = rgb + 3 * i;
        table0[i] = correction[0][pixel[0]];
        table1[i] = correction[1][pixel[1]];
        table2[i] = correction[2][pixel[2]];
    }
}

void ApplyShading(uint8_t* rgb, uint32_t W, uint32_t H, const uint8_t* const table[3])
{
    const size_t pixels = static_cast<size_t>(W) * H;
    const uint8_t* table0 = table[0];
    const uint8_t* table1 = table[1];
    const uint8_t* table2 = table[2];
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= pixels; i += 16) {
        __m128i w0, w1, w2;
        rgb24::WordsFromPlanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table0 + i)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(table1 + i)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(table2 + i)), w0, w1, w2);
        __m128i add0, add1, add2;
        rgb24::InterleaveWords(w0, w1, w2, add0, add1, add2);
        __m128i* frame = reinterpret_cast<__m128i*>(rgb + 3 * i);
        _mm_storeu_si128(frame, _mm_adds_epu8(_mm_loadu_si128(frame), add0));
        _mm_storeu_si128(frame + 1, _mm_adds_epu8(_mm_loadu_si128(frame + 1), add1));
        _mm_storeu_si128(frame + 2, _mm_adds_epu8(_mm_loadu_si128(frame + 2), add2));
    }
#endif
    for (; i < pixels; ++i) {
        uint8_t* pixel = rgb + 3 * i;
        const int sum0 = pixel[0] + table0[i];
        const int sum1 = pixel[1] + table1[i];
        const int sum2 = pixel[2] + table2[i];
        pixel[0] = static_cast<uint8_t>(sum0 > 255 ? 255 : sum0);
        pixel[1] = static_cast<uint8_t>(sum1 > 255 ? 255 : sum1);
        pixel[2] = static_cast<uint8_t>(sum2 > 255 ? 255 : sum2);
    }
}
