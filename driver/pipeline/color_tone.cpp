#include "driver/pipeline/color_tone.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "driver/pipeline/flat_field.h"
#include "driver/pipeline/white_balance.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void ApplyToneTable(double currentGamma, uint32_t W, uint32_t H, uint8_t* raw, const uint8_t* gammaLut)
{
    if (currentGamma == 1.0) {
        return;
    }
    const uint32_t pixels = W * H;
    for (uint32_t k = 0; k < pixels; ++k) {
        raw[k] = gammaLut[raw[k]];
    }
}

void FoldToneTable(const double& currentGamma, const uint8_t* gammaLut, uint8_t* redLut, uint8_t* greenLut,
                   uint8_t* blueLut)
{
    if (currentGamma == 1.0) {
        return;
    }
    for (uint8_t* table : {redLut, greenLut, blueLut}) {
        for (uint32_t i = 0; i < 256; ++i) {
            table[i] = gammaLut[table[i]];
        }
    }
}

// Cell boost. Roles are those of the first ordering that holds among
// a >= g >= b, a >= b >= g, g >= a >= b, g >= b >= a, b >= g >= a,
// b >= a >= g: red wins a tie for the largest, then green; the middle is the
// first of (green, blue) when red is largest, of (red, blue) when green is and
// of (green, red) when blue is. The ordering b >= g >= a alone lifts the
// middle by (max - mid) instead of by the rise of the largest.
//
// Bounds used below: (max - mid) x max <= 65025; the lift times span is at
// most 16256 and the divisor 85 + span lies in 85 ... 340.

namespace {

void BoostCell(uint8_t* row, uint8_t* next)
{
    const int a = row[0];
    const int b = next[1];
    const int g = (row[1] + next[0]) >> 1;
    const bool redMax = (a >= g) & (a >= b);
    const bool greenMax = !redMax & (g >= b);
    const bool blueMax = !redMax & !greenMax;
    const bool liftByGap = blueMax & (g >= a);
    const bool redMid = (greenMax & (a >= b)) | (blueMax & (g < a));
    const bool greenMid = (redMax & (g >= b)) | liftByGap;
    const bool blueMid = !redMid & !greenMid & !blueMax;
    const int max = std::max(a, std::max(g, b));
    const int min = std::min(a, std::min(g, b));
    const int mid = a + g + b - max - min;
    const int newMax = std::min(255, max + (((max - mid) * max * 5) >> 10));
    const int span = mid - min;
    const int lift = liftByGap ? max - mid : newMax - max;
    const int newMid = std::min(255, mid + lift * span / (85 + span));
    const int newG = greenMax ? newMax : greenMid ? newMid : g;
    row[0] = static_cast<uint8_t>(redMax ? newMax : redMid ? newMid : a);
    row[1] = static_cast<uint8_t>(newG);
    next[0] = static_cast<uint8_t>(newG);
    next[1] = static_cast<uint8_t>(blueMax ? newMax : blueMid ? newMid : b);
}

#if defined(__SSE2__)
__m128i Select(__m128i mask, __m128i ifSet, __m128i ifClear)
{
    return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

// Eight cells side by side, in 16-bit lanes, by value rather than by role:
// a site equal to the largest value gets the new largest, one equal to the
// smallest keeps its value, the other the new middle. Where BoostCell's
// roles differ from that (ties), the values agree: a tie between the
// largest and the middle leaves both unchanged (no gap, no rise), one
// between the middle and the smallest leaves the middle (no span). Likewise
// the ordering b >= g >= a decides the lift only where it is strict enough
// to matter: b = g means a gap of 0.
void BoostEightCells(uint8_t* row, uint8_t* next)
{
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next));
    const __m128i a = _mm_and_si128(top, lowBytes);
    const __m128i b = _mm_srli_epi16(bottom, 8);
    const __m128i g = _mm_srli_epi16(_mm_add_epi16(_mm_srli_epi16(top, 8), _mm_and_si128(bottom, lowBytes)), 1);

    const __m128i max = _mm_max_epi16(a, _mm_max_epi16(g, b));
    const __m128i min = _mm_min_epi16(a, _mm_min_epi16(g, b));
    const __m128i mid = _mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(a, g), b), max), min);
    const __m128i gap = _mm_sub_epi16(max, mid);
    // ((max - mid) x max x 5) >> 10 is the high half of (max - mid) x max x 320.
    const __m128i boost = _mm_mulhi_epu16(_mm_mullo_epi16(gap, max), _mm_set1_epi16(320));
    const __m128i rise = _mm_sub_epi16(_mm_min_epi16(_mm_add_epi16(max, boost), _mm_set1_epi16(255)), max);
    // b >= g >= a lifts the middle by the gap, every other ordering by the rise.
    const __m128i notGapLift = _mm_or_si128(_mm_cmpgt_epi16(g, b), _mm_cmpgt_epi16(a, g));
    const __m128i lift = Select(notGapLift, rise, gap);
    const __m128i span = _mm_sub_epi16(mid, min);
    const __m128i numerator = _mm_mullo_epi16(lift, span);
    const __m128i divisor = _mm_add_epi16(span, _mm_set1_epi16(85));
    // The correctly rounded float quotient of these small integers is never
    // within 1/340 of the next integer, so truncating it is exact.
    const __m128i zero = _mm_setzero_si128();
    const __m128 quotientLow = _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(numerator, zero)),
                                          _mm_cvtepi32_ps(_mm_unpacklo_epi16(divisor, zero)));
    const __m128 quotientHigh = _mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(numerator, zero)),
                                           _mm_cvtepi32_ps(_mm_unpackhi_epi16(divisor, zero)));
    const __m128i step = _mm_packs_epi32(_mm_cvttps_epi32(quotientLow), _mm_cvttps_epi32(quotientHigh));
    const __m128i midRise = _mm_sub_epi16(_mm_min_epi16(_mm_add_epi16(mid, step), _mm_set1_epi16(255)), mid);

    auto boosted = [&](__m128i v) {
        const __m128i isMax = _mm_cmpeq_epi16(v, max);
        const __m128i isMaxOrMin = _mm_or_si128(isMax, _mm_cmpeq_epi16(v, min));
        return _mm_add_epi16(v, _mm_or_si128(_mm_and_si128(isMax, rise), _mm_andnot_si128(isMaxOrMin, midRise)));
    };
    const __m128i newG = boosted(g);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm_or_si128(boosted(a), _mm_slli_epi16(newG, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(next), _mm_or_si128(newG, _mm_slli_epi16(boosted(b), 8)));
}
#endif

}  // namespace

void BoostCells(uint32_t W, uint32_t H, uint8_t* raw)
{
    BoostCellRows(W, H, raw, 0, H);
}

void BoostCellRows(uint32_t W, uint32_t H, uint8_t* raw, uint32_t firstRow, uint32_t endRow)
{
    for (uint32_t y = std::max(2u, (firstRow + 1) & ~1u); y < endRow && y + 2 < H; y += 2) {
        uint8_t* row = raw + y * W;
        uint8_t* next = row + W;
        uint32_t x = 2;
#if defined(__SSE2__)
        for (; x + 16 < W; x += 16) {
            BoostEightCells(row + x, next + x);
        }
#endif
        for (; x + 2 < W; x += 2) {
            BoostCell(row + x, next + x);
        }
    }
}

namespace {

struct Stretch {
    int contrast;
    int offset;  // 128 - 8 x contrast, the same for every pixel

    uint8_t operator()(int v) const { return static_cast<uint8_t>(std::clamp(((v * contrast) >> 4) + offset, 0, 255)); }
};

int BoostedGreen(int p, int left, int right, int up, int down)
{
    return 2 * p - ((left + right + up + down) >> 2);
}

#if defined(__SSE2__)
// Eight outputs, before the final clamp, from inputs v in -255 ... 510.
// floor(v x c / 16) is the high half of (64 v) x (64 c), both of which fit
// in 16 bits.
__m128i StretchEight(__m128i v, const Stretch& stretch)
{
    const __m128i c64 = _mm_set1_epi16(static_cast<int16_t>(stretch.contrast * 64));
    const __m128i scaled = _mm_mulhi_epi16(_mm_slli_epi16(v, 6), c64);
    return _mm_add_epi16(scaled, _mm_set1_epi16(static_cast<int16_t>(stretch.offset)));
}

// Sixteen green-boosted outputs at columns x ... x + 15, 1 <= x, x + 16 < W;
// greenLanes marks the green columns among the eight of each half.
void BoostedStretchSixteen(const uint8_t* above, const uint8_t* at, const uint8_t* below, uint8_t* out,
                           __m128i greenLanes, const Stretch& stretch)
{
    auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m128i zero = _mm_setzero_si128();
    const __m128i centre = load(at);
    const __m128i left = load(at - 1);
    const __m128i right = load(at + 1);
    const __m128i up = load(above);
    const __m128i down = load(below);
    __m128i half[2];
    for (int h = 0; h < 2; ++h) {
        auto widen = [h, zero](__m128i bytes) {
            return h == 0 ? _mm_unpacklo_epi8(bytes, zero) : _mm_unpackhi_epi8(bytes, zero);
        };
        const __m128i p = widen(centre);
        const __m128i sum =
            _mm_add_epi16(_mm_add_epi16(widen(left), widen(right)), _mm_add_epi16(widen(up), widen(down)));
        const __m128i boosted = _mm_sub_epi16(_mm_add_epi16(p, p), _mm_srli_epi16(sum, 2));
        half[h] = StretchEight(Select(greenLanes, boosted, p), stretch);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(half[0], half[1]));
}
#endif

// Output of one row from the pass's inputs of the rows above, at and below
// it; greenParity is the parity of the row's green columns. The frame is one
// flat array for the boost: the left neighbour of column 0 is the last pixel
// of the row above, the right one of column W - 1 the first of the row below.
void ContrastRow(uint32_t W, const uint8_t* above, const uint8_t* at, const uint8_t* below, uint8_t* out,
                 const Stretch& stretch, bool greenBoost, uint32_t greenParity)
{
    if (!greenBoost) {
        for (uint32_t x = 0; x < W; ++x) {
            out[x] = stretch(at[x]);
        }
        return;
    }
    auto value = [&](uint32_t x, int left, int right) {
        const int p = at[x];
        return (x & 1) == greenParity ? BoostedGreen(p, left, right, above[x], below[x]) : p;
    };
    out[0] = stretch(value(0, above[W - 1], at[1]));
    uint32_t x = 1;
#if defined(__SSE2__)
    const __m128i evenLanes = _mm_setr_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
    const __m128i greenLanes = (x & 1) == greenParity ? evenLanes : _mm_xor_si128(evenLanes, _mm_set1_epi16(-1));
    for (; x + 16 < W; x += 16) {
        BoostedStretchSixteen(above + x, at + x, below + x, out + x, greenLanes, stretch);
    }
#endif
    for (; x + 1 < W; ++x) {
        out[x] = stretch(value(x, at[x - 1], at[x + 1]));
    }
    out[W - 1] = stretch(value(W - 1, at[W - 2], below[0]));
}

}  // namespace

void ApplyContrast(uint32_t W, uint32_t H, uint8_t* raw, uint8_t* scratch, uint8_t contrast, bool greenBoost)
{
    ApplyContrastRows(W, H, raw, scratch, contrast, greenBoost, 0, H);
}

void ApplyContrastRows(uint32_t W, uint32_t H, uint8_t* raw, uint8_t* scratch, uint8_t contrast, bool greenBoost,
                       uint32_t firstRow, uint32_t endRow)
{
    if (W == 0 || (contrast == 16 && !greenBoost)) {
        return;  // nothing to do, or the identity
    }
    const Stretch stretch{contrast, 128 - 8 * contrast};
    // Rows are rewritten top to bottom, so each row's input is kept for the
    // row below: scratch slot y & 1 holds the input of row y.
    auto input = [scratch, W](uint32_t y) { return scratch + (y & 1) * static_cast<size_t>(W); };
    const uint32_t first = std::max(firstRow, 2u);
    if (first == 2) {
        std::memcpy(input(1), raw + W, W);
    }
    for (uint32_t y = first; y < endRow && y + 2 < H; ++y) {
        uint8_t* row = raw + static_cast<size_t>(y) * W;
        std::memcpy(input(y), row, W);
        ContrastRow(W, input(y - 1), input(y), row + W, row, stretch, greenBoost, (y & 1) ^ 1);
    }
}

void AdjustColorAndContrast(uint32_t W, uint32_t H, uint8_t* raw, uint8_t* scratch, uint8_t contrast,
                            uint32_t colorAdjustType)
{
    if (colorAdjustType == 2) {
        BoostCells(W, H, raw);
    }
    ApplyContrast(W, H, raw, scratch, contrast, colorAdjustType == 1);
}

void AdjustRawFrame(uint32_t W, uint32_t H, uint8_t* raw, uint8_t* scratch, const uint8_t* redLut,
                    const uint8_t* greenLut, const uint8_t* blueLut, const int16_t* gainMap, uint8_t contrast,
                    uint32_t colorAdjustType)
{
    const bool greenBoost = colorAdjustType == 1;
    for (uint32_t begin = 0; begin < H; begin += kRawBandRows) {
        const uint32_t end = std::min(H, begin + kRawBandRows);
        uint8_t* band = raw + static_cast<size_t>(begin) * W;
        ApplyChannelTables(W, end - begin, band, redLut, greenLut, blueLut);
        if (gainMap != nullptr) {
            ApplyGainMap(W, end - begin, band, gainMap + static_cast<size_t>(begin) * W);
        }
        if (colorAdjustType == 2) {
            BoostCellRows(W, H, raw, begin, end);
        }
        // A row's stretch reads the row below it as the stages before left
        // it: the band's last row waits for the next band (or the end).
        ApplyContrastRows(W, H, raw, scratch, contrast, greenBoost, begin == 0 ? 0 : begin - 1, end == H ? H : end - 1);
    }
}
