#include "driver/pipeline/demosaic_monochrome.h"

#include <cstring>

#include "driver/pipeline/rgb24_sse2.h"

// As in the standard demosaic, a block row is read from the raw row holding
// its red samples and the one holding its blue samples; for block column c,
// with even(c) = c + (c & 1) and odd(c) = c | 1, the block's samples are
// red = redRow[even(c)], blue = blueRow[odd(c)] and the greens redRow[odd(c)]
// and blueRow[even(c)]. On an even block row the red row is the upper one, so
// its green is the upper green; on an odd block row the blue row is.

namespace {

constexpr uint32_t kRedWeight = 306;
constexpr uint32_t kUpperGreenWeight = 301;
constexpr uint32_t kLowerGreenWeight = 300;
constexpr uint32_t kBlueWeight = 117;

struct GreenWeights {
    uint32_t redRow;   // weight of the green on the red sample row
    uint32_t blueRow;  // weight of the green on the blue sample row
};

GreenWeights WeightsOfBlockRow(uint32_t r)
{
    if ((r & 1) == 0) {
        return GreenWeights{kUpperGreenWeight, kLowerGreenWeight};
    }
    return GreenWeights{kLowerGreenWeight, kUpperGreenWeight};
}

size_t RowOffset(uint32_t W, uint32_t row)
{
    return static_cast<size_t>(3) * W * row;
}

void StoreGrey(uint8_t* pixel, uint8_t grey)
{
    pixel[0] = grey;
    pixel[1] = grey;
    pixel[2] = grey;
}

#if defined(__SSE2__)

// Bytes c0 + 1 ... c0 + 16 of a row.
inline __m128i LoadShifted(const uint8_t* row, uint32_t c0)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c0));
    return _mm_or_si128(_mm_srli_si128(bytes, 1), _mm_slli_si128(_mm_cvtsi32_si128(row[c0 + 16]), 15));
}

// Lane pairs (a, b) of the 16-bit samples times (weightA, weightB), summed per 32-bit lane.
inline __m128i WeightedPairs(__m128i samples16, uint32_t weightA, uint32_t weightB)
{
    return _mm_madd_epi16(samples16, _mm_set1_epi32(static_cast<int>((weightB << 16) | weightA)));
}

// Grey of blocks c0 + 2i (even) or c0 + 2i + 1 (odd), i = 0 ... 7, in 16-bit lanes.
// redPairs and bluePairs hold the rows from column c0 (even blocks) or c0 + 1
// (odd blocks), so each block's two samples of a row are adjacent.
inline __m128i GreyOfPairs(__m128i redPairs, __m128i bluePairs, uint32_t redA, uint32_t redB, uint32_t blueA,
                           uint32_t blueB)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_add_epi32(WeightedPairs(_mm_unpacklo_epi8(redPairs, zero), redA, redB),
                                      WeightedPairs(_mm_unpacklo_epi8(bluePairs, zero), blueA, blueB));
    const __m128i high = _mm_add_epi32(WeightedPairs(_mm_unpackhi_epi8(redPairs, zero), redA, redB),
                                       WeightedPairs(_mm_unpackhi_epi8(bluePairs, zero), blueA, blueB));
    return _mm_packs_epi32(_mm_srli_epi32(low, 10), _mm_srli_epi32(high, 10));
}

#endif

template <bool kMirrored>
void WriteGreyRow(uint32_t W, const uint8_t* redRow, const uint8_t* blueRow, GreenWeights green, uint8_t* outRow)
{
    uint32_t c = 0;
#if defined(__SSE2__)
    for (; c + 16 <= W; c += 16) {
        const __m128i red = _mm_loadu_si128(reinterpret_cast<const __m128i*>(redRow + c));
        const __m128i blue = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blueRow + c));
        // Even block: (red, green) on the red row, (green, blue) on the blue
        // row; odd block, from one column on: (green, red) and (blue, green).
        const __m128i greyEven = GreyOfPairs(red, blue, kRedWeight, green.redRow, green.blueRow, kBlueWeight);
        const __m128i greyOdd = GreyOfPairs(LoadShifted(redRow, c), LoadShifted(blueRow, c), green.redRow, kRedWeight,
                                            kBlueWeight, green.blueRow);
        if constexpr (kMirrored) {
            rgb24::StoreWords<true>(outRow + 3 * static_cast<size_t>(W - 16 - c), rgb24::JoinBytes(greyOdd, greyOdd),
                                    rgb24::JoinBytes(greyOdd, greyEven), rgb24::JoinBytes(greyEven, greyEven));
        } else {
            rgb24::StoreWords(outRow + 3 * static_cast<size_t>(c), rgb24::JoinBytes(greyEven, greyEven),
                              rgb24::JoinBytes(greyEven, greyOdd), rgb24::JoinBytes(greyOdd, greyOdd));
        }
    }
#endif
    for (; c < W; ++c) {
        const uint32_t even = c + (c & 1);
        const uint32_t odd = c | 1;
        const uint32_t sum = kRedWeight * redRow[even] + green.redRow * redRow[odd] + green.blueRow * blueRow[even] +
                             kBlueWeight * blueRow[odd];
        const uint32_t pixel = kMirrored ? W - 1 - c : c;
        StoreGrey(outRow + 3 * static_cast<size_t>(pixel), static_cast<uint8_t>(sum >> 10));
    }
}

// Block rows 2p and 2p + 1 into the given buffer rows.
template <bool kMirrored>
void WriteRowPair(uint32_t W, const uint8_t* raw, uint32_t p, uint8_t* evenBlockRow, uint8_t* oddBlockRow)
{
    const uint8_t* row0 = raw + static_cast<size_t>(2 * p) * W;
    const uint8_t* row1 = row0 + W;
    const uint8_t* row2 = row1 + W;
    WriteGreyRow<kMirrored>(W, row0, row1, WeightsOfBlockRow(0), evenBlockRow);
    WriteGreyRow<kMirrored>(W, row2, row1, WeightsOfBlockRow(1), oddBlockRow);
}

bool FrameTooSmall(uint32_t W, uint32_t H)
{
    return W < 8 || H < 4;
}

// Rows H - 1 - 2p and H - 2 - 2p from block rows 2p and 2p + 1, then rows 1
// and 0 := row 2.
template <bool kMirrored>
void DemosaicBottomUp(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw)
{
    if (FrameTooSmall(W, H)) {
        return;
    }
    for (uint32_t p = 0; p + 1 < H / 2; ++p) {
        WriteRowPair<kMirrored>(W, raw, p, out + RowOffset(W, H - 1 - 2 * p), out + RowOffset(W, H - 2 - 2 * p));
    }
    const size_t rowBytes = RowOffset(W, 1);
    std::memcpy(out + RowOffset(W, 1), out + RowOffset(W, 2), rowBytes);
    std::memcpy(out, out + RowOffset(W, 2), rowBytes);
}

}  // namespace

void DemosaicMonochromeUpright(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw)
{
    DemosaicBottomUp<false>(W, H, out, raw);
}

void DemosaicMonochromeMirrored(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw)
{
    DemosaicBottomUp<true>(W, H, out, raw);
}

void DemosaicMonochromeFlipped(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw)
{
    if (FrameTooSmall(W, H)) {
        return;
    }
    for (uint32_t p = 0; p + 1 < H / 2; ++p) {
        WriteRowPair<false>(W, raw, p, out + RowOffset(W, 2 * p), out + RowOffset(W, 2 * p + 1));
    }
    const size_t rowBytes = RowOffset(W, 1);
    std::memcpy(out + RowOffset(W, H - 2), out + RowOffset(W, H - 3), rowBytes);
    std::memcpy(out + RowOffset(W, H - 1), out + RowOffset(W, H - 3), rowBytes);
}

void DemosaicMonochromeMirroredFlipped(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw)
{
    if (FrameTooSmall(W, H)) {
        return;
    }
    for (uint32_t p = 0; p + 1 < H / 2; ++p) {
        WriteRowPair<true>(W, raw, p, out + RowOffset(W, 1 + 2 * p), out + RowOffset(W, 2 + 2 * p));
    }
}

DemosaicRoutine SelectMonochromeDemosaic(uint8_t videoModel)
{
    switch (videoModel) {
    case 1:
        return DemosaicMonochromeUpright;
    case 2:
        return DemosaicMonochromeMirrored;
    case 3:
        return DemosaicMonochromeFlipped;
    default:
        return DemosaicMonochromeMirroredFlipped;
    }
}
