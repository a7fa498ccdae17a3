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

// The 24 words w0[0] w1[0] w2[0] w0[1] w1[1] w2[1] ... w2[7] (48 bytes).
inline void InterleaveWords(__m128i w0, __m128i w1, __m128i w2, __m128i& out0, __m128i& out1,
                            __m128i& out2)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i w01Low = _mm_unpacklo_epi16(w0, w1);
    const __m128i w01High = _mm_unpackhi_epi16(w0, w1);
    const __m128i w2Low = _mm_unpacklo_epi16(w2, zero);
    const __m128i w2High = _mm_unpackhi_epi16(w2, zero);
    const __m128i pairs01 = JoinPairs(_mm_unpacklo_epi32(w01Low, w2Low));
    const __m128i pairs23 = JoinPairs(_mm_unpackhi_epi32(w01Low, w2Low));
    const __m128i pairs45 = JoinPairs(_mm_unpacklo_epi32(w01High, w2High));
    const __m128i pairs67 = JoinPairs(_mm_unpackhi_epi32(w01High, w2High));
    out0 = _mm_or_si128(pairs01, _mm_slli_si128(pairs23, 12));
    out1 = _mm_or_si128(_mm_srli_si128(pairs23, 4), _mm_slli_si128(pairs45, 8));
    out2 = _mm_or_si128(_mm_srli_si128(pairs45, 8), _mm_slli_si128(pairs67, 4));
}

inline void StoreWords(uint8_t* out, __m128i w0, __m128i w1, __m128i w2)
{
    __m128i out0, out1, out2;
    InterleaveWords(w0, w1, w2, out0, out1, out2);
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

// Lane i := lane 7 - i, for the left-right mirrored variants.
inline __m128i ReverseWords(__m128i v)
{
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
}

// Word i := (high << 8) | low for 16-bit lanes holding values below 256.
inline __m128i JoinBytes(__m128i low, __m128i high)
{
    return _mm_or_si128(low, _mm_slli_epi16(high, 8));
}

}  // namespace rgb24

#endif  // __SSE2__
