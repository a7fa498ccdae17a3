/*
 * Evens out brightness in interleaved frames of three bytes per pixel. BuildShadingTables averages
 * each colour byte over a centred 640 x 384 window and stores every pixel's shortfall against that
 * mean; ApplyShading adds the stored values to a frame in place. The caller-owned tables are the
 * only link between the two, so a snapshot has to be taken before the correction is applied to
 * that frame. With SSE2, vector loops take whole blocks and the scalar loops finish the rest with
 * the same arithmetic; without it the scalar loops do everything.
 */
#include "driver/pipeline/shading.h"

#include <cstddef>

#include "driver/pipeline/rgb24_sse2.h"

namespace {

constexpr uint32_t kWindowHalfWidth = 320;
constexpr uint32_t kWindowHalfHeight = 192;
constexpr uint32_t kWindowPixels = 4 * kWindowHalfWidth * kWindowHalfHeight;  // 245,760

#if defined(__SSE2__)
constexpr uint32_t kGroupPixels = 32;
// 640 / 32 = 20 groups, so with SSE2 the scalar loop of the window sum has no pixels left.
static_assert(2 * kWindowHalfWidth % kGroupPixels == 0, "window rows are whole groups");

// The 32 pixels at rgb as two vectors per colour byte: planes[2k] and
// planes[2k + 1] hold byte k of pixels 0-15 and 16-31. Five rounds of byte
// interleaving of the six vectors move every third byte into place. Both
// helpers are always inlined: a call left after inlining is instrumented
// (the floating point check), once per 32 pixels.
[[gnu::always_inline]] inline void LoadPlanes(const uint8_t* rgb, __m128i planes[6])
{
    for (int i = 0; i < 6; ++i) {
        planes[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb) + i);
    }
    // Each round moves the byte at position p of the 96 to 2p mod 95 (95 stays), so five rounds
    // move it to 32p mod 95. Byte 3, the first of pixel 1, lands at 96 mod 95 = 1, next to byte 0;
    // byte 1 lands at 32, the start of planes[2].
    for (int round = 0; round < 5; ++round) {
        // The lower three vectors are overwritten before their last use and need copies; the upper
        // three are each read for the last time before or as they are replaced.
        const __m128i v0 = planes[0];
        const __m128i v1 = planes[1];
        const __m128i v2 = planes[2];
        planes[0] = _mm_unpacklo_epi8(v0, planes[3]);
        planes[1] = _mm_unpackhi_epi8(v0, planes[3]);
        planes[2] = _mm_unpacklo_epi8(v1, planes[4]);
        planes[3] = _mm_unpackhi_epi8(v1, planes[4]);
        planes[4] = _mm_unpacklo_epi8(v2, planes[5]);
        planes[5] = _mm_unpackhi_epi8(v2, planes[5]);
    }
}

// Per byte, (max(0, mean - value) div 5) x 5: a deficit below 5 gives 0 as
// the table does. For d below 256, (d x 13108) >> 16 is d div 5.
[[gnu::always_inline]] inline __m128i Correction(__m128i mean, __m128i value)
{
    // The saturating subtraction gives 0 where the byte is brighter than the mean.
    const __m128i deficit = _mm_subs_epu8(mean, value);
    const __m128i zero = _mm_setzero_si128();
    const __m128i fifth = _mm_set1_epi16(13108);
    __m128i low = _mm_mulhi_epu16(_mm_unpacklo_epi8(deficit, zero), fifth);
    __m128i high = _mm_mulhi_epu16(_mm_unpackhi_epi8(deficit, zero), fifth);
    // q + 4q = 5q: mean 130 and value 117 give deficit 13, q = 2 and correction 10. The largest
    // result is 51 x 5 = 255, so the packing below never clips.
    low = _mm_add_epi16(low, _mm_slli_epi16(low, 2));
    high = _mm_add_epi16(high, _mm_slli_epi16(high, 2));
    return _mm_packus_epi16(low, high);
}
#endif

}  // namespace

void BuildShadingTables(const uint8_t* rgb, uint32_t W, uint32_t H, uint8_t* const table[3])
{
    // Below this size the unsigned window starts, such as H / 2 - 192, would wrap around.
    if (W < 2 * kWindowHalfWidth || H < 2 * kWindowHalfHeight) {
        return;
    }
    // At most 245,760 x 255 per byte: fits 32 bits.
    uint32_t sum[3] = {0, 0, 0};
    for (uint32_t y = H / 2 - kWindowHalfHeight; y < H / 2 + kWindowHalfHeight; ++y) {
        const uint8_t* pixel = rgb + 3 * (static_cast<size_t>(y) * W + (W / 2 - kWindowHalfWidth));
        uint32_t x = 0;
#if defined(__SSE2__)
        // Byte sums of each plane, eight bytes to a lane.
        __m128i rowSum[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        for (; x < 2 * kWindowHalfWidth; x += kGroupPixels, pixel += 3 * kGroupPixels) {
            __m128i planes[6];
            LoadPlanes(pixel, planes);
            for (int k = 0; k < 3; ++k) {
                // The sum of absolute differences from zero is the plain sum of eight bytes. A
                // lane gathers 320 bytes per row, at most 81,600, so its low 32 bits are enough
                // below.
                rowSum[k] = _mm_add_epi64(rowSum[k], _mm_sad_epu8(planes[2 * k], _mm_setzero_si128()));
                rowSum[k] = _mm_add_epi64(rowSum[k], _mm_sad_epu8(planes[2 * k + 1], _mm_setzero_si128()));
            }
        }
        for (int k = 0; k < 3; ++k) {
            sum[k] += static_cast<uint32_t>(_mm_cvtsi128_si32(rowSum[k])) +
                      static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(rowSum[k], 8)));
        }
#endif
        for (; x < 2 * kWindowHalfWidth; ++x, pixel += 3) {
            sum[0] += pixel[0];
            sum[1] += pixel[1];
            sum[2] += pixel[2];
        }
    }
    // The correction depends only on the byte value: one lookup table per colour byte.
    int mean[3];
    uint8_t correction[3][256];
    for (int k = 0; k < 3; ++k) {
        mean[k] = static_cast<int>(sum[k] / kWindowPixels);
        for (int value = 0; value < 256; ++value) {
            const int deficit = mean[k] - value;
            // With mean 130, value 126 gives 0 and value 117 gives 10, matching Correction.
            correction[k][value] = static_cast<uint8_t>(deficit >= 5 ? deficit / 5 * 5 : 0);
        }
    }
    const size_t pixels = static_cast<size_t>(W) * H;
    uint8_t* table0 = table[0];
    uint8_t* table1 = table[1];
    uint8_t* table2 = table[2];
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i means[3] = {_mm_set1_epi8(static_cast<char>(mean[0])), _mm_set1_epi8(static_cast<char>(mean[1])),
                              _mm_set1_epi8(static_cast<char>(mean[2]))};
    // Rows follow each other without padding, so groups may run across row ends.
    for (; i + kGroupPixels <= pixels; i += kGroupPixels) {
        __m128i planes[6];
        LoadPlanes(rgb + 3 * i, planes);
        for (int k = 0; k < 3; ++k) {
            __m128i* out = reinterpret_cast<__m128i*>(table[k] + i);
            _mm_storeu_si128(out, Correction(means[k], planes[2 * k]));
            _mm_storeu_si128(out + 1, Correction(means[k], planes[2 * k + 1]));
        }
    }
#endif
    for (; i < pixels; ++i) {
        const uint8_t* pixel = rgb + 3 * i;
        table0[i] = correction[0][pixel[0]];
        table1[i] = correction[1][pixel[1]];
        table2[i] = correction[2][pixel[2]];
    }
}

// Entries are found by flat pixel index, so the tables must come from a frame of the same W and H.
// Each call adds the correction again.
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
        // Bytes are paired by position, so add0 to add2 must hold the corrections in the frame's
        // interleaved order. Saturation keeps 250 + 10 at 255 instead of wrapping to 4.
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
