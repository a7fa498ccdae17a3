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

inline __m128i Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Columns c0 + 2 ... c0 + 17 of a row in 16-bit lanes (lane i: c0 + 2i + 2 in
// its low byte), for c0 even. The last group of a row takes the lane of
// c0 + 16 alone, so that no sample past the first of the next row is read.
template <bool kLastGroup>
inline __m128i LoadNextPairs(const uint8_t* row, uint32_t c0, __m128i pairs)
{
    if constexpr (kLastGroup) {
        return _mm_insert_epi16(_mm_srli_si128(pairs, 2), row[c0 + 16], 7);
    } else {
        (void)pairs;
        return Load16(row + c0 + 2);
    }
}

// Sixteen blocks c = c0 + 2i ("even") and c + 1 ("odd"), i = 0 ... 7, in
// lane i of 16-bit vectors: blue = blueRow[c + 1] for both, red = redRow[c]
// and redRow[c + 2], green = (redRow[c + 1] + blueRow[c]) >> 1 and
// (redRow[c + 1] + blueRow[c + 2]) >> 1. The blue row's part is shared by
// the two block rows of a raw row pair.
struct BlueRowLanes {
    __m128i blueLow;   // blue in the low byte
    __m128i blueHigh;  // blue in the high byte
    __m128i evenGreenSample;
    __m128i oddGreenSample;
};

struct BlockLanes {
    __m128i red;      // redRow[c] in the low byte (and garbage above)
    __m128i redNext;  // redRow[c + 2] in the low byte (and garbage above)
    __m128i greenEven;
    __m128i greenOdd;
};

template <bool kLastGroup>
inline BlueRowLanes LoadBlueRow(const uint8_t* blueRow, uint32_t c0)
{
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i blue = Load16(blueRow + c0);
    return BlueRowLanes{_mm_srli_epi16(blue, 8), _mm_and_si128(blue, _mm_set1_epi16(static_cast<int16_t>(0xFF00))),
                        _mm_and_si128(blue, lowBytes),
                        _mm_and_si128(LoadNextPairs<kLastGroup>(blueRow, c0, blue), lowBytes)};
}

template <bool kLastGroup>
inline BlockLanes LoadBlocks(const uint8_t* redRow, uint32_t c0, const BlueRowLanes& blue)
{
    const __m128i red = Load16(redRow + c0);
    const __m128i greenSample = _mm_srli_epi16(red, 8);
    return BlockLanes{red, LoadNextPairs<kLastGroup>(redRow, c0, red),
                      _mm_srli_epi16(_mm_add_epi16(greenSample, blue.evenGreenSample), 1),
                      _mm_srli_epi16(_mm_add_epi16(greenSample, blue.oddGreenSample), 1)};
}

// Pixels c0 ... c0 + 15 of a row, or W - 16 - c0 ... W - 1 - c0 in reverse when mirrored.
template <bool kMirrored>
inline void StoreBlocks(uint32_t W, uint32_t c0, const BlueRowLanes& blue, const BlockLanes& b, uint8_t* outRow)
{
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    if constexpr (kMirrored) {
        // Pixel pair (W - 2 - c, W - 1 - c) holds the odd block first.
        rgb24::StoreWords<true>(outRow + 3 * static_cast<size_t>(W - 16 - c0),
                                rgb24::JoinBytes(blue.blueLow, b.greenOdd),
                                _mm_or_si128(_mm_and_si128(b.redNext, lowBytes), blue.blueHigh),
                                _mm_or_si128(b.greenEven, _mm_slli_epi16(b.red, 8)));
    } else {
        rgb24::StoreWords(outRow + 3 * static_cast<size_t>(c0), rgb24::JoinBytes(blue.blueLow, b.greenEven),
                          _mm_or_si128(_mm_and_si128(b.red, lowBytes), blue.blueHigh),
                          _mm_or_si128(b.greenOdd, _mm_slli_epi16(b.redNext, 8)));
    }
}

// The capture buffer is seldom in the cache, and stores that miss stall the
// loop: the output line a few groups ahead is requested early. A prefetch
// never faults, so the address may lie outside the row (it is not formed as
// a pointer into the buffer).
constexpr size_t kOutputPrefetchBytes = 256;

inline void PrefetchOutput(const uint8_t* row, size_t offset)
{
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(row) + offset), _MM_HINT_T0);
}

// Both block rows of the raw row pair row0 ... row2 at columns c0 ... c0 + 15.
template <bool kMirrored, bool kLastGroup>
inline void StoreGroupPair(uint32_t W, uint32_t c0, const uint8_t* row0, const uint8_t* row1, const uint8_t* row2,
                           uint8_t* evenBlockRow, uint8_t* oddBlockRow)
{
    const BlueRowLanes blue = LoadBlueRow<kLastGroup>(row1, c0);
    const size_t pixel = 3 * static_cast<size_t>(kMirrored ? W - 16 - c0 : c0);
    PrefetchOutput(evenBlockRow, kMirrored ? pixel - kOutputPrefetchBytes : pixel + kOutputPrefetchBytes);
    PrefetchOutput(oddBlockRow, kMirrored ? pixel - kOutputPrefetchBytes : pixel + kOutputPrefetchBytes);
    StoreBlocks<kMirrored>(W, c0, blue, LoadBlocks<kLastGroup>(row0, c0, blue), evenBlockRow);
    StoreBlocks<kMirrored>(W, c0, blue, LoadBlocks<kLastGroup>(row2, c0, blue), oddBlockRow);
}

// Block columns c0 ... c0 + 15 of one block row as three planes.
template <bool kLastGroup>
inline void StorePlanes(uint32_t c0, const uint8_t* redRow, const uint8_t* blueRow, uint8_t* blue, uint8_t* green,
                        uint8_t* red)
{
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const BlueRowLanes b = LoadBlueRow<kLastGroup>(blueRow, c0);
    const BlockLanes r = LoadBlocks<kLastGroup>(redRow, c0, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + c0), _mm_or_si128(b.blueLow, b.blueHigh));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(green + c0), rgb24::JoinBytes(r.greenEven, r.greenOdd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(red + c0), rgb24::JoinBytes(_mm_and_si128(r.red, lowBytes), r.redNext));
}

#endif

// Block columns from c (even) to W - 1 of one block row, to the same pixels
// or, mirrored, to pixels W - 1 - c ... 0.
template <bool kMirrored>
void WriteBlocks(uint32_t W, uint32_t c, const uint8_t* redRow, const uint8_t* blueRow, uint8_t* outRow)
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
void WriteRowPair(uint32_t W, const uint8_t* raw, uint32_t p, uint8_t* evenBlockRow, uint8_t* oddBlockRow)
{
    const uint8_t* row0 = raw + static_cast<size_t>(2 * p) * W;
    const uint8_t* row1 = row0 + W;
    const uint8_t* row2 = row1 + W;
    uint32_t c = 0;
#if defined(__SSE2__)
    for (; c + 16 < W; c += 16) {
        StoreGroupPair<kMirrored, false>(W, c, row0, row1, row2, evenBlockRow, oddBlockRow);
    }
    if (c + 16 == W) {
        StoreGroupPair<kMirrored, true>(W, c, row0, row1, row2, evenBlockRow, oddBlockRow);
        c += 16;
    }
#endif
    WriteBlocks<kMirrored>(W, c, row0, row1, evenBlockRow);
    WriteBlocks<kMirrored>(W, c, row2, row1, oddBlockRow);
}

// Pixels W - 2 and W - 1 of a row := pixels W - 6 and W - 5 of the pair's odd block row.
void RepeatRowEnd(uint32_t W, uint8_t* row, const uint8_t* oddBlockRow)
{
    std::memcpy(row + 3 * static_cast<size_t>(W - 2), oddBlockRow + 3 * static_cast<size_t>(W - 6), 6);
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
        WriteRowPair<true>(W, raw, p, out + RowOffset(W, H - 1 - 2 * p), out + RowOffset(W, H - 2 - 2 * p));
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

void StandardBlockRowPlanes(uint32_t W, const uint8_t* raw, uint32_t r, uint8_t* blue, uint8_t* green, uint8_t* red)
{
    const uint8_t* redRow = raw + static_cast<size_t>(r + (r & 1)) * W;
    const uint8_t* blueRow = raw + static_cast<size_t>(r | 1) * W;
    uint32_t c = 0;
#if defined(__SSE2__)
    for (; c + 16 < W; c += 16) {
        StorePlanes<false>(c, redRow, blueRow, blue, green, red);
    }
    if (c + 16 == W) {
        StorePlanes<true>(c, redRow, blueRow, blue, green, red);
        c += 16;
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
