// SSE2 helpers for the stages that write or read RGB24 pixels sixteen at a
// time (the demosaic families and the shading correction). Only included by
// pipeline sources; every user keeps a plain loop for builds without SSE2 and
// for the pixels left over at the end of a row.
//
// Sixteen pixels are handled as eight pairs. The 6 bytes of pair i,
// B0 G0 R0 B1 G1 R1, are the little-endian 16-bit words w0 = B0 | G0 << 8,
// w1 = R0 | B1 << 8 and w2 = G1 | R1 << 8, each held in lane i of a vector.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstdint>

namespace rgb24 {

// 12 bytes of two pairs held in one vector as two 64-bit lanes of 6 bytes
// (upper 2 bytes zero), moved together into bytes 0 ... 11; bytes 12 ... 15 zero.
inline __m128i JoinPairs(__m128i q)
{
    return _mm_or_si128(_mm_move_epi64(q), _mm_slli_si128(_mm_srli_si128(q, 8), 6));
}

// Three vectors of 16 bytes from four of 12 (pairs01 first).
inline void ConcatenatePairs(__m128i pairs01, __m128i pairs23, __m128i pairs45, __m128i pairs67,
                             __m128i& out0, __m128i& out1, __m128i& out2)
{
    out0 = _mm_or_si128(pairs01, _mm_slli_si128(pairs23, 12));
    out1 = _mm_or_si128(_mm_srli_si128(pairs23, 4), _mm_slli_si128(pairs45, 8));
    out2 = _mm_or_si128(_mm_srli_si128(pairs45, 8), _mm_slli_si128(pairs67, 4));
}

// The 48 bytes of the eight pairs w0[i] w1[i] w2[i], pair 0 first, or pair 7
// first when kReversed (for the left-right mirrored variants).
template <bool kReversed = false>
inline void InterleaveWords(__m128i w0, __m128i w1, __m128i w2, __m128i& out0, __m128i& out1,
                            __m128i& out2)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i w01Low = _mm_unpacklo_epi16(w0, w1);
    const __m128i w01High = _mm_unpackhi_epi16(w0, w1);
    const __m128i w2Low = _mm_unpacklo_epi16(w2, zero);
    const __m128i w2High = _mm_unpackhi_epi16(w2, zero);
    // Pair 2i in the low 64-bit lane, pair 2i + 1 in the high one.
    const __m128i pairs01 = _mm_unpacklo_epi32(w01Low, w2Low);
    const __m128i pairs23 = _mm_unpackhi_epi32(w01Low, w2Low);
    const __m128i pairs45 = _mm_unpacklo_epi32(w01High, w2High);
    const __m128i pairs67 = _mm_unpackhi_epi32(w01High, w2High);
    if constexpr (kReversed) {
        constexpr int kSwapHalves = _MM_SHUFFLE(1, 0, 3, 2);
        ConcatenatePairs(JoinPairs(_mm_shuffle_epi32(pairs67, kSwapHalves)),
                         JoinPairs(_mm_shuffle_epi32(pairs45, kSwapHalves)),
                         JoinPairs(_mm_shuffle_epi32(pairs23, kSwapHalves)),
                         JoinPairs(_mm_shuffle_epi32(pairs01, kSwapHalves)), out0, out1, out2);
    } else {
        ConcatenatePairs(JoinPairs(pairs01), JoinPairs(pairs23), JoinPairs(pairs45),
                         JoinPairs(pairs67), out0, out1, out2);
    }
}

template <bool kReversed = false>
inline void StoreWords(uint8_t* out, __m128i w0, __m128i w1, __m128i w2)
{
    __m128i out0, out1, out2;
    InterleaveWords<kReversed>(w0, w1, w2, out0, out1, out2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), out0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), out1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), out2);
}

// Pair words of sixteen pixels given as one byte vector per colour byte.
inline void WordsFromPlanes(__m128i byte0, __m128i byte1, __m128i byte2, __m128i& w0, __m128i& w1,
                            __m128i& w2)
{
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i highBytes = _mm_set1_epi16(static_cast<int16_t>(0xFF00));
    w0 = _mm_or_si128(_mm_and_si128(byte0, lowBytes), _mm_slli_epi16(byte1, 8));
    w1 = _mm_or_si128(_mm_and_si128(byte2, lowBytes), _mm_and_si128(byte0, highBytes));
    w2 = _mm_or_si128(_mm_srli_epi16(byte1, 8), _mm_and_si128(byte2, highBytes));
}

// Word i := (high << 8) | low for 16-bit lanes holding values below 256.
inline __m128i JoinBytes(__m128i low, __m128i high)
{
    return _mm_or_si128(low, _mm_slli_epi16(high, 8));
}

}  // namespace rgb24

#endif  // __SSE2__
