#include "driver/pipeline/demosaic_standard.h"

#include <cstring>

#include "driver/pipeline/rgb24_sse2.h"

// A block row is computed from the raw row holding its red samples (the even
// one of its two rows) and the row holding its blue samples (the odd one).
// For block column c, with even(c) = c + (c & 1) and odd(c) = c | 1:
//   red = redRow[even(c)], blue = blueRow[odd(c)],
//   green = (redRow[odd(c)] + blueRow[even(c)]) >> 1.
// Both green samples of a block are then covered whatever its parity.

namespace {

size_t RowOffset(uint32_t W, uint32_t row)
{
    return static_cast<size_t>(3) * W * row;
}

void StorePixel(uint8_t* pixel, uint8_t blue, uint8_t green, uint8_t red)
{
    pixel[0] = blue;
    pixel[1] = green;
    pixel[2] = red;
}

#if defined(__SSE2__)

// Columns c0 + 2i, c0 + 2i + 1 and c0 + 2i + 2 of one raw row in lane i of
// three vectors of 16-bit lanes, for c0 even; reads columns c0 ... c0 + 16.
struct RowSamples {
    __m128i even;
    __m128i odd;
    __m128i nextEven;
};

inline RowSamples LoadRowSamples(const uint8_t* row, uint32_t c0)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c0));
    const __m128i even = _mm_and_si128(bytes, _mm_set1_epi16(0x00FF));
    return RowSamples{even, _mm_srli_epi16(bytes, 8),
                      _mm_insert_epi16(_mm_srli_si128(even, 2), row[c0 + 16], 7)};
}

// Sixteen blocks from column c0 as eight pairs: lane i describes blocks
// c0 + 2i ("even") and c0 + 2i + 1 ("odd").
struct BlockGroup {
    __m128i redEven;  // red of the even block
    __m128i redOdd;   // red of the odd block
    __m128i blue;     // blue of both blocks
    __m128i greenEven;
    __m128i greenOdd;
};

inline BlockGroup MakeBlockGroup(const RowSamples& red, const RowSamples& blue)
{
    return BlockGroup{red.even, red.nextEven, blue.odd,
                      _mm_srli_epi16(_mm_add_epi16(red.odd, blue.even), 1),
                      _mm_srli_epi16(_mm_add_epi16(red.odd, blue.nextEven), 1)};
}

// Pixels c0 ... c0 + 15 of a row, or W - 16 - c0 ... W - 1 - c0 in reverse when mirrored.
template <bool kMirrored>
inline void StoreBlockGroup(uint32_t W, uint32_t c0, const BlockGroup& g, uint8_t* outRow)
{
    if constexpr (kMirrored) {
        // Pixel pair (W - 2 - c0 - 2i, W - 1 - c0 - 2i) holds the odd block first.
        rgb24::StoreWords<true>(
            outRow + 3 * static_cast<size_t>(W - 16 - c0), rgb24::JoinBytes(g.blue, g.greenOdd),
            rgb24::JoinBytes(g.redOdd, g.blue), rgb24::JoinBytes(g.greenEven, g.redEven));
    } else {
        rgb24::StoreWords(
            outRow + 3 * static_cast<size_t>(c0), rgb24::JoinBytes(g.blue, g.greenEven),
            rgb24::JoinBytes(g.redEven, g.blue), rgb24::JoinBytes(g.greenOdd, g.redOdd));
    }
}

#endif

// Block columns from c (even) to W - 1 of one block row, to the same pixels
// or, mirrored, to pixels W - 1 - c ... 0.
template <bool kMirrored>
void WriteBlocks(uint32_t W, uint32_t c, const uint8_t* redRow, const uint8_t* blueRow,
                 uint8_t* outRow)
{
    for (; c < W; c += 2) {
        const uint8_t blue = blueRow[c + 1];
        const uint8_t greenEven = static_cast<uint8_t>((redRow[c + 1] + blueRow[c]) >> 1);
        const uint8_t greenOdd = static_cast<uint8_t>((redRow[c + 1] + blueRow[c + 2]) >> 1);
        const uint32_t evenPixel = kMirrored ? W - 1 - c : c;
        const uint32_t oddPixel = kMirrored ? W - 2 - c : c + 1;
        StorePixel(outRow + 3 * static_cast<size_t>(evenPixel), blue, greenEven, redRow[c]);
        StorePixel(outRow + 3 * static_cast<size_t>(oddPixel), blue, greenOdd, redRow[c + 2]);
    }
}

// Block rows 2p and 2p + 1 into the given buffer rows. Both take their blue
// samples from raw row 2p + 1, their red ones from rows 2p and 2p + 2.
template <bool kMirrored>
void WriteRowPair(uint32_t W, const uint8_t* raw, uint32_t p, uint8_t* evenBlockRow,
                  uint8_t* oddBlockRow)
{
    const uint8_t* row0 = raw + static_cast<size_t>(2 * p) * W;
    const uint8_t* row1 = row0 + W;
    const uint8_t* row2 = row1 + W;
    uint32_t c = 0;
#if defined(__SSE2__)
    for (; c + 16 <= W; c += 16) {
        const RowSamples blue = LoadRowSamples(row1, c);
        StoreBlockGroup<kMirrored>(W, c, MakeBlockGroup(LoadRowSamples(row0, c), blue),
                                   evenBlockRow);
        StoreBlockGroup<kMirrored>(W, c, MakeBlockGroup(LoadRowSamples(row2, c), blue),
                                   oddBlockRow);
    }
#endif
    WriteBlocks<kMirrored>(W, c, row0, row1, evenBlockRow);
    WriteBlocks<kMirrored>(W, c, row2, row1, oddBlockRow);
}

// Pixels W - 2 and W - 1 of a row := pixels W - 6 and W - 5 of the pair's odd block row.
void RepeatRowEnd(uint32_t W, uint8_t* row, const uint8_t* oddBlockRow)
{
    std::memcpy(row + 3 * static_cast<size_t>(W - 2), oddBlockRow + 3 * static_cast<size_t>(W - 6),
                6);
}

bool FrameTooSmall(uint32_t W, uint32_t H)
{
    return W < 8 || H < 4;
}

}  // namespace

void DemosaicStandardUpright(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw)
{
    if (FrameTooSmall(W, H)) {
        return;
    }
    for (uint32_t p = 0; p + 1 < H / 2; ++p) {
        uint8_t* evenRow = out + RowOffset(W, H - 2 - 2 * p);
        uint8_t* oddRow = out + RowOffset(W, H - 3 - 2 * p);
        WriteRowPair<false>(W, raw, p, evenRow, oddRow);
        RepeatRowEnd(W, evenRow, oddRow);
        RepeatRowEnd(W, oddRow, oddRow);
    }
}

void DemosaicStandardMirrored(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw)
{
    if (FrameTooSmall(W, H)) {
        return;
    }
    for (uint32_t p = 0; p + 1 < H / 2; ++p) {
        WriteRowPair<true>(W, raw, p, out + RowOffset(W, H - 1 - 2 * p),
                           out + RowOffset(W, H - 2 - 2 * p));
    }
    const size_t rowBytes = RowOffset(W, 1);
    std::memcpy(out + RowOffset(W, 1), out + RowOffset(W, 2), rowBytes);
    std::memcpy(out, out + RowOffset(W, 2), rowBytes);
}

void DemosaicStandardFlipped(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw)
{
    if (FrameTooSmall(W, H)) {
        return;
    }
    for (uint32_t p = 0; p + 1 < H / 2; ++p) {
        uint8_t* evenRow = out + RowOffset(W, 1 + 2 * p);
        uint8_t* oddRow = out + RowOffset(W, 2 + 2 * p);
        WriteRowPair<false>(W, raw, p, evenRow, oddRow);
        RepeatRowEnd(W, evenRow, oddRow);
        RepeatRowEnd(W, oddRow, oddRow);
    }
}

void DemosaicStandardMirroredFlipped(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw)
{
    if (FrameTooSmall(W, H)) {
        return;
    }
    for (uint32_t p = 0; p + 1 < H / 2; ++p) {
        WriteRowPair<true>(W, raw, p, out + RowOffset(W, 2 * p), out + RowOffset(W, 2 * p + 1));
    }
    const size_t rowBytes = RowOffset(W, 1);
    std::memcpy(out + RowOffset(W, H - 2), out + RowOffset(W, H - 3), rowBytes);
    std::memcpy(out + RowOffset(W, H - 1), out + RowOffset(W, H - 3), rowBytes);
}

DemosaicRoutine SelectStandardDemosaic(uint8_t videoModel)
{
    switch (videoModel) {
    case 1:
        return DemosaicStandardUpright;
    case 2:
        return DemosaicStandardMirrored;
    case 3:
        return DemosaicStandardFlipped;
    default:
        return DemosaicStandardMirroredFlipped;
    }
}

void StandardBlockRowPlanes(uint32_t W, const uint8_t* raw, uint32_t r, uint8_t* blue,
                            uint8_t* green, uint8_t* red)
{
    const uint8_t* redRow = raw + static_cast<size_t>(r + (r & 1)) * W;
    const uint8_t* blueRow = raw + static_cast<size_t>(r | 1) * W;
    uint32_t c = 0;
#if defined(__SSE2__)
    for (; c + 16 <= W; c += 16) {
        const BlockGroup g = MakeBlockGroup(LoadRowSamples(redRow, c), LoadRowSamples(blueRow, c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + c), rgb24::JoinBytes(g.blue, g.blue));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(green + c),
                         rgb24::JoinBytes(g.greenEven, g.greenOdd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(red + c),
                         rgb24::JoinBytes(g.redEven, g.redOdd));
    }
#endif
    for (; c < W; ++c) {
        const uint32_t even = c + (c & 1);
        const uint32_t odd = c | 1;
        blue[c] = blueRow[odd];
        green[c] = static_cast<uint8_t>((redRow[odd] + blueRow[even]) >> 1);
        red[c] = redRow[even];
    }
}
