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
#include <xmmintrin.h>

#include <cstdint>

namespace rgb24 {

// Dword lanes i0, i1 of a and i2, i3 of b (SHUFPS on integer lanes).
template <int i0, int i1, int i2, int i3>
inline __m128i PickDwords(__m128i a, __m128i b)
{
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(i3, i2, i1, i0)));
}

// The 48 bytes of the eight pairs w0[i] w1[i] w2[i], pair 0 first, or pair 7
// first when kReversed (for the left-right mirrored variants).
//
// The 24 words are read as twelve dwords of three kinds: (w0[i], w1[i]),
// (w1[i], w2[i]) and (w2[i], w0[i + 1]) (w0[i - 1] when reversed); each kind
// is one unpack of two word vectors, and every output vector then takes its
// four dwords with two or three dword shuffles.
template <bool kReversed = false>
inline void InterleaveWords(__m128i w0, __m128i w1, __m128i w2, __m128i& out0, __m128i& out1, __m128i& out2)
{
    const __m128i w01Low = _mm_unpacklo_epi16(w0, w1);
    const __m128i w01High = _mm_unpackhi_epi16(w0, w1);
    const __m128i w12Low = _mm_unpacklo_epi16(w1, w2);
    const __m128i w12High = _mm_unpackhi_epi16(w1, w2);
    if constexpr (kReversed) {
        const __m128i w0Before = _mm_slli_si128(w0, 2);  // lane i: w0[i - 1]
        const __m128i w20Low = _mm_unpacklo_epi16(w2, w0Before);
        const __m128i w20High = _mm_unpackhi_epi16(w2, w0Before);
        out0 = PickDwords<2, 3, 0, 2>(_mm_unpackhi_epi32(w01High, w20High), PickDwords<2, 2, 1, 1>(w12High, w01High));
        out1 = PickDwords<0, 2, 2, 3>(PickDwords<1, 1, 0, 0>(w20High, w12High), _mm_unpackhi_epi32(w01Low, w20Low));
        out2 = PickDwords<0, 2, 0, 2>(PickDwords<2, 2, 1, 1>(w12Low, w01Low), PickDwords<1, 1, 0, 0>(w20Low, w12Low));
    } else {
        const __m128i w0After = _mm_srli_si128(w0, 2);  // lane i: w0[i + 1]
        const __m128i w20Low = _mm_unpacklo_epi16(w2, w0After);
        const __m128i w20High = _mm_unpackhi_epi16(w2, w0After);
        out0 = PickDwords<0, 1, 0, 2>(_mm_unpacklo_epi32(w01Low, w20Low), PickDwords<1, 1, 2, 2>(w12Low, w01Low));
        out1 = PickDwords<0, 2, 0, 1>(PickDwords<2, 2, 3, 3>(w20Low, w12Low), _mm_unpacklo_epi32(w01High, w20High));
        out2 =
            PickDwords<0, 2, 0, 2>(PickDwords<1, 1, 2, 2>(w12High, w01High), PickDwords<2, 2, 3, 3>(w20High, w12High));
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
inline void WordsFromPlanes(__m128i byte0, __m128i byte1, __m128i byte2, __m128i& w0, __m128i& w1, __m128i& w2)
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
