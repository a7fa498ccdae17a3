#include "driver/pipeline/refined_demosaic.h"

#include <algorithm>
#include <cstring>

#include "driver/pipeline/demosaic_standard.h"
#include "driver/pipeline/frame_layout.h"
#include "driver/pipeline/rgb24_sse2.h"

// Flat entry p = y x W + x of a plane, N = W x H. The stages and the entries
// each defines (all others are zero):
//   colour  C_k  [0, N)               the flipped standard demosaic, byte k;
//                                     rows 0 and H - 1 zero
//   smooth  V_k  [W + 1, (H-2)W + 1)  3 x 3 binomial mean of C_k
//   luma    L    same                 V_0 + V_1 + V_2, also kept as 9 L
//   box sums S_k, SL [2W, (H-2)W)     3 x 3 sums of V_k and L
//   activity D, sharpened Q_k  [2W + 2, (H-2)W + 2)
// Output row H - 1 - i is plane row i of clamp(Q_k, 0, 255).
//
// Every stage reaches at most W + 1 entries either side, so output rows
// [y0, y1) need V and L on [y0 W - W - 1, y1 W + W + 1) and C on rows
// y0 - 3 ... y1 + 2. Each strip recomputes those windows from the raw frame.

namespace {

constexpr uint32_t kStripRows = 16;
constexpr uint16_t kSmoothOnlyActivity = 1620;
constexpr uint16_t kFullSharpenActivity = 9720;

constexpr size_t Align64(size_t bytes)
{
    return (bytes + 63) & ~static_cast<size_t>(63);
}

constexpr size_t kColourWindowEntries = (kStripRows + 6) * kSensorWidth;
constexpr size_t kSmoothWindowEntries = (kStripRows + 2) * kSensorWidth + 2;
constexpr size_t kColourPlaneBytes = Align64(kColourWindowEntries);
constexpr size_t kBinomialRowBytes = Align64(kColourWindowEntries * sizeof(uint16_t));
constexpr size_t kSmoothPlaneBytes = Align64(kSmoothWindowEntries * sizeof(int16_t));
constexpr size_t kOutRowBytes = Align64(kSensorWidth);
constexpr size_t kFactorRowBytes = Align64(kSensorWidth * sizeof(int16_t));
constexpr size_t kWorkspaceUse = 3 * kColourPlaneBytes + kBinomialRowBytes + 9 * kSmoothPlaneBytes +
                                 3 * kOutRowBytes + kFactorRowBytes;
static_assert(kWorkspaceUse == kRefinedWorkspaceBytes);

// Planes of one strip. Colour planes and binomialRows are indexed from the
// flat entry of the colour window's first row, the smooth-window planes from
// the strip's smoothBase.
struct Workspace {
    uint8_t* colour[3];
    uint16_t* binomialRows;  // C[q - 1] + 2 C[q] + C[q + 1] of one colour plane
    int16_t* smooth[3];      // V_k
    int16_t* luma;           // L
    int16_t* luma9;          // 9 L
    int16_t* triples[4];     // X[q - 1] + X[q] + X[q + 1] of V_0, V_1, V_2 and L
    uint8_t* outRow[3];      // one output row, byte k of each pixel
    int16_t* factor;         // one output row
};

Workspace CarveWorkspace(uint8_t* memory)
{
    auto take = [&memory](size_t bytes) {
        uint8_t* piece = memory;
        memory += bytes;
        return piece;
    };
    Workspace ws;
    for (uint8_t*& plane : ws.colour) {
        plane = take(kColourPlaneBytes);
    }
    ws.binomialRows = reinterpret_cast<uint16_t*>(take(kBinomialRowBytes));
    for (int16_t*& plane : ws.smooth) {
        plane = reinterpret_cast<int16_t*>(take(kSmoothPlaneBytes));
    }
    ws.luma = reinterpret_cast<int16_t*>(take(kSmoothPlaneBytes));
    ws.luma9 = reinterpret_cast<int16_t*>(take(kSmoothPlaneBytes));
    for (int16_t*& plane : ws.triples) {
        plane = reinterpret_cast<int16_t*>(take(kSmoothPlaneBytes));
    }
    for (uint8_t*& row : ws.outRow) {
        row = take(kOutRowBytes);
    }
    ws.factor = reinterpret_cast<int16_t*>(take(kFactorRowBytes));
    return ws;
}

// Colour rows [firstRow, endRow) into the window, row firstRow at its start.
void FillColourWindow(const uint8_t* raw, uint32_t W, uint32_t H, uint32_t firstRow,
                      uint32_t endRow, const Workspace& ws)
{
    for (uint32_t i = firstRow; i < endRow; ++i) {
        const size_t at = static_cast<size_t>(i - firstRow) * W;
        uint8_t* blue = ws.colour[0] + at;
        uint8_t* green = ws.colour[1] + at;
        uint8_t* red = ws.colour[2] + at;
        if (i == 0 || i == H - 1) {
            std::memset(blue, 0, W);
            std::memset(green, 0, W);
            std::memset(red, 0, W);
            continue;
        }
        StandardBlockRowPlanes(W, raw, i - 1, blue, green, red);
        // The flipped demosaic repeats pixels W - 6 and W - 5 of the odd
        // block row of each raw row pair at W - 2 and W - 1.
        const uint32_t oddBlockRow = (i - 1) | 1;
        const BlockPixel first = StandardBlock(raw, W, oddBlockRow, W - 6);
        const BlockPixel second = StandardBlock(raw, W, oddBlockRow, W - 5);
        blue[W - 2] = first.blue;
        green[W - 2] = first.green;
        red[W - 2] = first.red;
        blue[W - 1] = second.blue;
        green[W - 1] = second.green;
        red[W - 1] = second.red;
    }
}

// V_k, L, 9 L and the horizontal triples on the window entries
// [smoothBase, end); the binomial filter is computed on [computeBegin,
// computeEnd), V_k is zero elsewhere. Separable: the binomial sum is
// (h[p - W] + 2 h[p] + h[p + W]) with h the (1, 2, 1) sum along the flat
// plane, and a 3 x 3 box sum is t[p - W] + t[p] + t[p + W] with t the triple.
void FillSmoothWindow(uint32_t W, uint32_t colourBase, uint32_t smoothBase, uint32_t end,
                      uint32_t computeBegin, uint32_t computeEnd, const Workspace& ws)
{
    const uint32_t windowEntries = end - smoothBase;
    const uint32_t headEnd = std::min(computeBegin, end) - smoothBase;
    const uint32_t tailBegin = std::min(std::max(computeEnd, computeBegin), end) - smoothBase;
    for (int16_t* plane : ws.smooth) {
        std::fill(plane, plane + headEnd, int16_t{0});
        std::fill(plane + tailBegin, plane + windowEntries, int16_t{0});
    }
    if (computeBegin < computeEnd) {
        const uint32_t count = computeEnd - computeBegin;
        // h is needed one plane row above and below the computed entries.
        const uint32_t rowsBegin = computeBegin - W - colourBase;
        const uint32_t rowsCount = count + 2 * W;
        for (int k = 0; k < 3; ++k) {
            const uint8_t* colour = ws.colour[k] + rowsBegin;
            const uint8_t* left = colour - 1;
            const uint8_t* right = colour + 1;
            uint16_t* rows = ws.binomialRows + rowsBegin;
            for (uint32_t n = 0; n < rowsCount; ++n) {
                rows[n] = static_cast<uint16_t>(left[n] + 2 * colour[n] + right[n]);
            }
            const uint16_t* mid = ws.binomialRows + (computeBegin - colourBase);
            const uint16_t* up = mid - W;
            const uint16_t* down = mid + W;
            int16_t* out = ws.smooth[k] + (computeBegin - smoothBase);
            for (uint32_t n = 0; n < count; ++n) {
                out[n] =
                    static_cast<int16_t>(static_cast<uint16_t>(up[n] + 2 * mid[n] + down[n]) >> 4);
            }
        }
    }
    const int16_t* blue = ws.smooth[0];
    const int16_t* green = ws.smooth[1];
    const int16_t* red = ws.smooth[2];
    for (uint32_t n = 0; n < windowEntries; ++n) {
        const int16_t sum = static_cast<int16_t>(blue[n] + green[n] + red[n]);
        ws.luma[n] = sum;
        ws.luma9[n] = static_cast<int16_t>(9 * sum);
    }
    // The first and last window entries are never the middle of a triple in use.
    const int16_t* sources[4] = {ws.smooth[0], ws.smooth[1], ws.smooth[2], ws.luma};
    for (int plane = 0; plane < 4; ++plane) {
        const int16_t* left = sources[plane];
        const int16_t* mid = left + 1;
        const int16_t* right = left + 2;
        int16_t* triple = ws.triples[plane] + 1;
        for (uint32_t n = 0; n + 2 < windowEntries; ++n) {
            triple[n] = static_cast<int16_t>(left[n] + mid[n] + right[n]);
        }
    }
}

// 3 x 3 box sum from the triples of the three rows through an entry.
inline int16_t BoxSum(const int16_t* triple, ptrdiff_t W)
{
    return static_cast<int16_t>(triple[-W] + triple[0] + triple[W]);
}

inline uint16_t AbsoluteDeviation(int16_t value, int16_t centre)
{
    const int16_t deviation = static_cast<int16_t>(value - centre);
    return static_cast<uint16_t>(deviation < 0 ? -deviation : deviation);
}

// Sharpening factor for count entries from the window position of luma,
// from the activity D = the sum over the 3 x 3 neighbourhood of
// |9 L[q] - SL[p]|: 0 for D <= 1620, 2 for D <= 9720, else 1, so that the
// lift is (e x factor) >> 1. SL is taken as zero where the box sums are not
// defined (kBoxed false). D stays below 65536 (9 x 6885) and is only compared
// with thresholds below 32767, so its saturation at 32767 is left out.
template <bool kBoxed>
void ComputeSharpenFactor(ptrdiff_t W, const int16_t* lumaTriples, const int16_t* luma9,
                          int16_t* factor, uint32_t count)
{
    for (uint32_t n = 0; n < count; ++n) {
        const int16_t centre = kBoxed ? BoxSum(lumaTriples + n, W) : int16_t{0};
        const int16_t* q = luma9 + n;
        const uint16_t activity = static_cast<uint16_t>(
            AbsoluteDeviation(q[-W - 1], centre) + AbsoluteDeviation(q[-W], centre) +
            AbsoluteDeviation(q[-W + 1], centre) + AbsoluteDeviation(q[-1], centre) +
            AbsoluteDeviation(q[0], centre) + AbsoluteDeviation(q[1], centre) +
            AbsoluteDeviation(q[W - 1], centre) + AbsoluteDeviation(q[W], centre) +
            AbsoluteDeviation(q[W + 1], centre));
        factor[n] = activity > kFullSharpenActivity
                        ? int16_t{1}
                        : (activity > kSmoothOnlyActivity ? int16_t{2} : int16_t{0});
    }
}

// Q_k = c + ((e x factor) >> 1), e = 9 c - S_k, clamped to a byte. The
// shift is arithmetic, so a factor of 1 gives floor(e / 2); |e x 2| <= 4590.
template <bool kBoxed>
void Sharpen(ptrdiff_t W, const int16_t* smooth, const int16_t* triples, const int16_t* factor,
             uint8_t* out, uint32_t count)
{
    for (uint32_t n = 0; n < count; ++n) {
        const int16_t centre = smooth[n];
        const int16_t boxSum = kBoxed ? BoxSum(triples + n, W) : int16_t{0};
        const int16_t excess = static_cast<int16_t>(9 * centre - boxSum);
        const int16_t lift = static_cast<int16_t>(static_cast<int16_t>(excess * factor[n]) >> 1);
        const int16_t value = static_cast<int16_t>(centre + lift);
        out[n] = static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
    }
}

// Activity and sharpening of the entries [begin, end) of output row
// rowStart / W, into the row buffers.
template <bool kBoxed>
void SharpenSpan(uint32_t W, uint32_t smoothBase, uint32_t rowStart, uint32_t begin, uint32_t end,
                 const Workspace& ws)
{
    const uint32_t count = end - begin;
    const size_t at = begin - smoothBase;
    int16_t* factor = ws.factor + (begin - rowStart);
    ComputeSharpenFactor<kBoxed>(W, ws.triples[3] + at, ws.luma9 + at, factor, count);
    for (int k = 0; k < 3; ++k) {
        Sharpen<kBoxed>(W, ws.smooth[k] + at, ws.triples[k] + at, factor,
                        ws.outRow[k] + (begin - rowStart), count);
    }
}

void WriteBackRow(uint32_t W, const Workspace& ws, uint8_t* rgbRow)
{
    const uint8_t* byte0 = ws.outRow[0];
    const uint8_t* byte1 = ws.outRow[1];
    const uint8_t* byte2 = ws.outRow[2];
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= W; x += 16) {
        __m128i w0, w1, w2;
        rgb24::WordsFromPlanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(byte0 + x)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(byte1 + x)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(byte2 + x)), w0, w1,
                               w2);
        rgb24::StoreWords(rgbRow + 3 * static_cast<size_t>(x), w0, w1, w2);
    }
#endif
    for (; x < W; ++x) {
        uint8_t* pixel = rgbRow + 3 * static_cast<size_t>(x);
        pixel[0] = byte0[x];
        pixel[1] = byte1[x];
        pixel[2] = byte2[x];
    }
}

}  // namespace

void RefinedDemosaic(const uint8_t* raw, uint8_t* rgb, uint32_t W, uint32_t H, uint8_t* workspace)
{
    if (W < 8 || W % 8 != 0 || W > kSensorWidth || H < 4 || H % 2 != 0) {
        return;
    }
    const Workspace ws = CarveWorkspace(workspace);
    const uint32_t entries = W * H;
    const uint32_t smoothBegin = W + 1;
    const uint32_t smoothEnd = (H - 2) * W + 1;
    const uint32_t boxEnd = (H - 2) * W;
    const uint32_t sharpBegin = 2 * W + 2;
    const uint32_t sharpEnd = (H - 2) * W + 2;

    for (uint32_t y0 = 0; y0 < H; y0 += kStripRows) {
        const uint32_t y1 = std::min(H, y0 + kStripRows);
        const uint32_t stripBegin = y0 * W;
        const uint32_t stripEnd = y1 * W;
        const uint32_t smoothBase = stripBegin > W + 1 ? stripBegin - W - 1 : 0;
        if (std::max(stripBegin, sharpBegin) < std::min(stripEnd, sharpEnd)) {
            const uint32_t colourFirstRow = y0 >= 3 ? y0 - 3 : 0;
            FillColourWindow(raw, W, H, colourFirstRow, std::min(H, y1 + 3), ws);
            const uint32_t smoothEndHere = std::min(entries, stripEnd + W + 1);
            FillSmoothWindow(W, colourFirstRow * W, smoothBase, smoothEndHere,
                             std::max(smoothBase, smoothBegin), std::min(smoothEndHere, smoothEnd),
                             ws);
        }
        for (uint32_t i = y0; i < y1; ++i) {
            const uint32_t rowStart = i * W;
            const uint32_t begin = std::max(rowStart, sharpBegin);
            const uint32_t end = std::min(rowStart + W, sharpEnd);
            if (begin < end) {
                for (uint8_t* row : ws.outRow) {
                    std::memset(row, 0, begin - rowStart);
                    std::memset(row + (end - rowStart), 0, rowStart + W - end);
                }
                const uint32_t boxedEnd = std::min(end, boxEnd);
                if (begin < boxedEnd) {
                    SharpenSpan<true>(W, smoothBase, rowStart, begin, boxedEnd, ws);
                }
                const uint32_t unboxedBegin = std::max(begin, boxEnd);
                if (unboxedBegin < end) {
                    SharpenSpan<false>(W, smoothBase, rowStart, unboxedBegin, end, ws);
                }
            } else {
                for (uint8_t* row : ws.outRow) {
                    std::memset(row, 0, W);
                }
            }
            WriteBackRow(W, ws, rgb + static_cast<size_t>(3) * W * (H - 1 - i));
        }
    }
}
