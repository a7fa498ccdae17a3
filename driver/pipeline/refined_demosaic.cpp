#include "driver/pipeline/refined_demosaic.h"

#include <cstring>

#include "driver/pipeline/demosaic_standard.h"
#include "driver/pipeline/frame_layout.h"
#include "driver/pipeline/rgb24_sse2.h"

// Flat entry p = y x W + x of a plane, N = W x H. The stages and the entries
// each defines (all others are zero):
//   colour  C_k  [0, N)               the flipped standard demosaic, byte k;
//                                     rows 0 and H - 1 zero
//   smooth  V_k  [W + 1, (H-2)W + 1)  3 x 3 binomial mean of C_k
//   luma    L    same                 V_0 + V_1 + V_2, kept as 9 L
//   box sums S_k, SL [2W, (H-2)W)     3 x 3 sums of V_k and L (SL = the sum of the S_k)
//   activity D, sharpened Q_k  [2W + 2, (H-2)W + 2)
// Output row H - 1 - i is plane row i of clamp(Q_k, 0, 255).
//
// The planes are computed a row at a time, every row of every stage once,
// each stage a fixed number of rows behind the one it reads, so that the few
// rows in use stay in the cache. A row is kept in a ring of four with one
// entry on either side: its flat neighbours, the last entry of the row above
// and the first of the row below, copied in once those are computed. With
// them a 3 x 3 neighbourhood on the flat plane is three rows of three entries.
// Binomial and box filters are separable: h = (1, 2, 1) along the flat
// plane, V = (h[p - W] + 2 h[p] + h[p + W]) >> 4; a box sum is
// t[p - W] + t[p] + t[p + W] with t the horizontal triple.
//
// When plane row n has just been coloured, the stages reach: h row n - 1,
// V and 9 L row n - 2 (whose first entry completes row n - 3), triples row
// n - 3, and activity and sharpening row n - 4, which is written out.

namespace {

constexpr uint16_t kSmoothOnlyActivity = 1620;
constexpr uint16_t kFullSharpenActivity = 9720;

constexpr uint32_t kRingRows = 4;
// Entries of one kept row: the row, its two neighbours, room to align.
constexpr size_t kRowLead = 8;
constexpr size_t kRowEntries = kSensorWidth + 2 * kRowLead;
constexpr size_t kByteRingBytes = kRingRows * kRowEntries;
constexpr size_t kWordRingBytes = kRingRows * kRowEntries * sizeof(int16_t);
static_assert(6 * kByteRingBytes + 7 * kWordRingBytes == kRefinedWorkspaceBytes);

template <typename T>
struct Ring {
    T* memory;
    // Row m (any m >= 0) with its neighbour entries at [-1] and [W].
    T* Row(uint32_t m) const { return memory + (m % kRingRows) * kRowEntries + kRowLead; }
};

struct Workspace {
    Ring<uint8_t> colour[3];    // C_k
    Ring<int16_t> binomial[3];  // h of C_k
    Ring<uint8_t> smooth[3];    // V_k
    Ring<int16_t> luma9;        // 9 L
    Ring<int16_t> triples[3];   // t of V_k
};

Workspace CarveWorkspace(uint8_t* memory)
{
    Workspace ws;
    auto bytes = [&memory] {
        Ring<uint8_t> ring{memory};
        memory += kByteRingBytes;
        return ring;
    };
    auto words = [&memory] {
        Ring<int16_t> ring{reinterpret_cast<int16_t*>(memory)};
        memory += kWordRingBytes;
        return ring;
    };
    for (Ring<uint8_t>& ring : ws.colour) {
        ring = bytes();
    }
    for (Ring<uint8_t>& ring : ws.smooth) {
        ring = bytes();
    }
    for (Ring<int16_t>& ring : ws.binomial) {
        ring = words();
    }
    ws.luma9 = words();
    for (Ring<int16_t>& ring : ws.triples) {
        ring = words();
    }
    return ws;
}

// Row m of a ring has just been computed: its flat neighbour above (the
// last entry of row m - 1) and the one it is to row m - 1 (its first entry)
// go in place. Beyond the frame's first and last rows there are none (0).
template <typename RingOfRows>
void JoinNewRow(const RingOfRows& ring, uint32_t m, uint32_t W, uint32_t H)
{
    if (m == 0) {
        ring.Row(0)[-1] = 0;
    } else {
        ring.Row(m - 1)[W] = ring.Row(m)[0];
        ring.Row(m)[-1] = ring.Row(m - 1)[W - 1];
    }
    if (m == H - 1) {
        ring.Row(m)[W] = 0;
    }
}

// Plane row i of C_k.
void ColourRow(const uint8_t* raw, uint32_t W, uint32_t H, uint32_t i, uint8_t* blue, uint8_t* green, uint8_t* red)
{
    if (i == 0 || i == H - 1) {
        std::memset(blue, 0, W);
        std::memset(green, 0, W);
        std::memset(red, 0, W);
        return;
    }
    StandardBlockRowPlanes(W, raw, i - 1, blue, green, red);
    // The flipped demosaic repeats pixels W - 6 and W - 5 of the odd block
    // row of each raw row pair at W - 2 and W - 1.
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

#if defined(__SSE2__)
inline __m128i Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Bytes 0 ... 7 (half 0) or 8 ... 15 (half 1) in 16-bit lanes.
inline __m128i Widen(__m128i bytes, int half)
{
    return half == 0 ? _mm_unpacklo_epi8(bytes, _mm_setzero_si128()) : _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
}

inline __m128i Load8(const int16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store8(int16_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
#endif

// out[q] = in[q - 1] + kCentre x in[q] + in[q + 1] along one row (its
// neighbours in place): the binomial h of C_k (kCentre 2), the triples t of
// V_k (kCentre 1).
template <int kCentre>
void ThreeTapRow(const uint8_t* in, int16_t* out, uint32_t W)
{
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= W; x += 16) {
        const __m128i left = Load16(in + x - 1);
        const __m128i centre = Load16(in + x);
        const __m128i right = Load16(in + x + 1);
        for (int half = 0; half < 2; ++half) {
            __m128i sum = _mm_add_epi16(Widen(left, half), Widen(right, half));
            for (int i = 0; i < kCentre; ++i) {
                sum = _mm_add_epi16(sum, Widen(centre, half));
            }
            Store8(out + x + 8 * half, sum);
        }
    }
#endif
    for (; x < W; ++x) {
        const uint8_t* p = in + x;
        out[x] = static_cast<int16_t>(p[-1] + kCentre * p[0] + p[1]);
    }
}

// V_k row m from h rows m - 1, m, m + 1, with 9 L.
void SmoothRow(const Workspace& ws, uint32_t m, uint32_t W)
{
    const int16_t* up[3];
    const int16_t* mid[3];
    const int16_t* down[3];
    uint8_t* smooth[3];
    for (int k = 0; k < 3; ++k) {
        up[k] = ws.binomial[k].Row(m - 1);
        mid[k] = ws.binomial[k].Row(m);
        down[k] = ws.binomial[k].Row(m + 1);
        smooth[k] = ws.smooth[k].Row(m);
    }
    int16_t* luma9 = ws.luma9.Row(m);
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= W; x += 16) {
        __m128i sum[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
        for (int k = 0; k < 3; ++k) {
            __m128i v[2];
            for (int half = 0; half < 2; ++half) {
                const uint32_t at = x + 8 * half;
                const __m128i centre = Load8(mid[k] + at);
                v[half] = _mm_srli_epi16(
                    _mm_add_epi16(_mm_add_epi16(Load8(up[k] + at), Load8(down[k] + at)), _mm_add_epi16(centre, centre)),
                    4);
                sum[half] = _mm_add_epi16(sum[half], v[half]);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(smooth[k] + x), _mm_packus_epi16(v[0], v[1]));
        }
        for (int half = 0; half < 2; ++half) {
            Store8(luma9 + x + 8 * half, _mm_add_epi16(_mm_slli_epi16(sum[half], 3), sum[half]));
        }
    }
#endif
    for (; x < W; ++x) {
        int sum = 0;
        for (int k = 0; k < 3; ++k) {
            const uint16_t total = static_cast<uint16_t>(up[k][x] + 2 * mid[k][x] + down[k][x]);
            smooth[k][x] = static_cast<uint8_t>(total >> 4);
            sum += smooth[k][x];
        }
        luma9[x] = static_cast<int16_t>(9 * sum);
    }
}

// Clears entries [begin, end) of row m in V_k and 9 L.
void ClearSmooth(const Workspace& ws, uint32_t m, uint32_t begin, uint32_t end)
{
    for (const Ring<uint8_t>& ring : ws.smooth) {
        std::memset(ring.Row(m) + begin, 0, end - begin);
    }
    std::memset(ws.luma9.Row(m) + begin, 0, (end - begin) * sizeof(int16_t));
}

// The rows one output row reads.
struct SharpenRows {
    const int16_t* luma9[3];       // rows r - 1, r, r + 1
    const int16_t* triples[3][3];  // [k][row], the same rows
    const uint8_t* smooth[3];      // row r
};

inline int16_t AbsoluteDeviation(int16_t value, int16_t centre)
{
    const int16_t deviation = static_cast<int16_t>(value - centre);
    return static_cast<int16_t>(deviation < 0 ? -deviation : deviation);
}

// Q_k at entry x of the row as bytes, from the activity D = the sum over the
// 3 x 3 neighbourhood of |9 L[q] - SL[p]|: a factor 0 for D <= 1620, 2 for
// D <= 9720, else 1, and Q_k = c + ((e x factor) >> 1), e = 9 c - S_k. S_k
// and SL are zero where the box sums are not defined (kBoxed false). D stays
// below 65536 (9 x 6885) and is only compared with thresholds below 32767,
// so its saturation at 32767 is left out.
template <bool kBoxed>
void SharpenPixel(const SharpenRows& rows, uint32_t x, uint8_t out[3])
{
    int16_t boxSums[3] = {};
    if constexpr (kBoxed) {
        for (int k = 0; k < 3; ++k) {
            boxSums[k] = static_cast<int16_t>(rows.triples[k][0][x] + rows.triples[k][1][x] + rows.triples[k][2][x]);
        }
    }
    const int16_t centre = static_cast<int16_t>(boxSums[0] + boxSums[1] + boxSums[2]);
    uint32_t activity = 0;
    for (const int16_t* row : rows.luma9) {
        const int16_t* q = row + x;
        activity += static_cast<uint32_t>(AbsoluteDeviation(q[-1], centre) + AbsoluteDeviation(q[0], centre) +
                                          AbsoluteDeviation(q[1], centre));
    }
    const int factor = activity > kFullSharpenActivity ? 1 : (activity > kSmoothOnlyActivity ? 2 : 0);
    for (int k = 0; k < 3; ++k) {
        const int c = rows.smooth[k][x];
        const int excess = 9 * c - boxSums[k];
        // The shift is arithmetic, so a factor of 1 gives floor(e / 2).
        const int value = c + ((excess * factor) >> 1);
        out[k] = static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
    }
}

#if defined(__SSE2__)
inline __m128i BoxSum(const int16_t* const three[3], uint32_t x)
{
    return _mm_add_epi16(_mm_add_epi16(Load8(three[0] + x), Load8(three[1] + x)), Load8(three[2] + x));
}

// SharpenPixel<true> of the eight entries x ... x + 7 (half 0) or x + 8 ...
// x + 15 (half 1) of the smooth bytes given, as 16-bit lanes.
inline void SharpenEight(const SharpenRows& rows, uint32_t x, const __m128i smooth[3], int half, __m128i q[3])
{
    // SL is the sum of the nine L, so the nine 9 L - SL sum to 0 and D is
    // twice the sum of the negative ones: D / 2 = sum of (SL - 9 L)+, at most
    // 30983, compared with the halved thresholds (both even).
    x += 8 * half;
    const __m128i boxSums[3] = {BoxSum(rows.triples[0], x), BoxSum(rows.triples[1], x), BoxSum(rows.triples[2], x)};
    const __m128i centre = _mm_add_epi16(_mm_add_epi16(boxSums[0], boxSums[1]), boxSums[2]);
    __m128i halfActivity = _mm_setzero_si128();
    for (const int16_t* row : rows.luma9) {
        for (int dx = -1; dx <= 1; ++dx) {
            halfActivity = _mm_add_epi16(halfActivity, _mm_subs_epu16(centre, Load8(row + x + dx)));
        }
    }
    static_assert(kSmoothOnlyActivity % 2 == 0 && kFullSharpenActivity % 2 == 0);
    const __m128i above = _mm_cmpgt_epi16(halfActivity, _mm_set1_epi16(kSmoothOnlyActivity / 2));
    const __m128i far = _mm_cmpgt_epi16(halfActivity, _mm_set1_epi16(kFullSharpenActivity / 2));
    const __m128i factor = _mm_add_epi16(_mm_and_si128(above, _mm_set1_epi16(2)), far);  // 0, 2 or 2 - 1
    for (int k = 0; k < 3; ++k) {
        const __m128i c = Widen(smooth[k], half);
        const __m128i excess = _mm_sub_epi16(_mm_add_epi16(_mm_slli_epi16(c, 3), c), boxSums[k]);
        q[k] = _mm_add_epi16(c, _mm_srai_epi16(_mm_mullo_epi16(excess, factor), 1));
    }
}
#endif

// A row whose entries all carry box sums, into its RGB24 row.
void SharpenRow(const SharpenRows& rows, uint32_t W, uint8_t* rgbRow)
{
    uint32_t x = 0;
#if defined(__SSE2__)
    // The capture buffer is seldom in the cache and rows go out bottom-up,
    // against the hardware prefetcher: the row written next is requested
    // early. A prefetch never faults, so its address is not formed as a
    // pointer (it lies before the buffer for the last row).
    const uintptr_t nextRow = reinterpret_cast<uintptr_t>(rgbRow) - 3 * static_cast<uintptr_t>(W);
    for (; x + 16 <= W; x += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(nextRow + 3 * x), _MM_HINT_T0);
        const __m128i smooth[3] = {Load16(rows.smooth[0] + x), Load16(rows.smooth[1] + x), Load16(rows.smooth[2] + x)};
        __m128i low[3], high[3];
        SharpenEight(rows, x, smooth, 0, low);
        SharpenEight(rows, x, smooth, 1, high);
        __m128i w0, w1, w2;
        rgb24::WordsFromPlanes(_mm_packus_epi16(low[0], high[0]), _mm_packus_epi16(low[1], high[1]),
                               _mm_packus_epi16(low[2], high[2]), w0, w1, w2);
        rgb24::StoreWords(rgbRow + 3 * static_cast<size_t>(x), w0, w1, w2);
    }
#endif
    for (; x < W; ++x) {
        SharpenPixel<true>(rows, x, rgbRow + 3 * static_cast<size_t>(x));
    }
}

void WriteOutputRow(const Workspace& ws, uint32_t r, uint32_t W, uint32_t H, uint8_t* rgbRow)
{
    const size_t rowBytes = 3 * static_cast<size_t>(W);
    if (r < 2 || r > H - 2) {
        std::memset(rgbRow, 0, rowBytes);
        return;
    }
    SharpenRows rows;
    for (uint32_t j = 0; j < 3; ++j) {
        rows.luma9[j] = ws.luma9.Row(r - 1 + j);
        for (int k = 0; k < 3; ++k) {
            rows.triples[k][j] = ws.triples[k].Row(r - 1 + j);
        }
    }
    for (int k = 0; k < 3; ++k) {
        rows.smooth[k] = ws.smooth[k].Row(r);
    }
    // Rows 2 ... H - 3 carry box sums; of row H - 2 only entries 0 and 1
    // are sharpened, without them; of row 2 only entries from 2 on.
    if (r <= H - 3) {
        SharpenRow(rows, W, rgbRow);
    } else {
        SharpenPixel<false>(rows, 0, rgbRow);
        SharpenPixel<false>(rows, 1, rgbRow + 3);
        std::memset(rgbRow + 6, 0, rowBytes - 6);
    }
    if (r == 2) {
        std::memset(rgbRow, 0, 6);
    }
}

}  // namespace

void RefinedDemosaic(const uint8_t* raw, uint8_t* rgb, uint32_t W, uint32_t H, uint8_t* workspace)
{
    if (W < 8 || W % 8 != 0 || W > kSensorWidth || H < 4 || H % 2 != 0) {
        return;
    }
    const Workspace ws = CarveWorkspace(workspace);
    for (uint32_t n = 0; n < H + 4; ++n) {
        if (n < H) {
            uint8_t* planes[3];
            for (int k = 0; k < 3; ++k) {
                planes[k] = ws.colour[k].Row(n);
            }
            ColourRow(raw, W, H, n, planes[0], planes[1], planes[2]);
            for (const Ring<uint8_t>& ring : ws.colour) {
                JoinNewRow(ring, n, W, H);
            }
        }
        if (n >= 1 && n - 1 < H) {
            for (int k = 0; k < 3; ++k) {
                ThreeTapRow<2>(ws.colour[k].Row(n - 1), ws.binomial[k].Row(n - 1), W);
            }
        }
        if (n >= 2 && n - 2 < H) {
            // V is defined from entry 1 of row 1 to entry 0 of row H - 2.
            const uint32_t m = n - 2;
            if (m == 0 || m == H - 1) {
                ClearSmooth(ws, m, 0, W);
            } else {
                SmoothRow(ws, m, W);
                if (m == 1) {
                    ClearSmooth(ws, m, 0, 1);
                }
                if (m == H - 2) {
                    ClearSmooth(ws, m, 1, W);
                }
            }
            for (const Ring<uint8_t>& ring : ws.smooth) {
                JoinNewRow(ring, m, W, H);
            }
            JoinNewRow(ws.luma9, m, W, H);
        }
        if (n >= 3 && n - 3 < H) {
            for (int k = 0; k < 3; ++k) {
                ThreeTapRow<1>(ws.smooth[k].Row(n - 3), ws.triples[k].Row(n - 3), W);
            }
        }
        if (n >= 4) {
            const uint32_t r = n - 4;
            WriteOutputRow(ws, r, W, H, rgb + 3 * static_cast<size_t>(W) * (H - 1 - r));
        }
    }
}
