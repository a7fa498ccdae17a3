// RGB shading correction: a snapshot of the frame stores, per pixel and
// colour byte, how far that byte lies below the mean of the frame centre
// (rounded down to a multiple of 5), and later frames get it added back with
// saturation at 255, evening out darker borders of an evenly lit scene.
#pragma once

#include <cstdint>

// Reference window: rows H/2 - 192 ... H/2 + 191 and columns W/2 - 320 ...
// W/2 + 319. table[k][y x W + x] := max(0, ((m_k - byte k of pixel (y, x))
// div 5) x 5), m_k the truncated mean of byte k over the window. Writes the
// first W x H entries of each table. Requires W >= 640 and H >= 384 (every
// format is at least 640 x 480); smaller frames leave the tables untouched.
void BuildShadingTables(const uint8_t* rgb, uint32_t W, uint32_t H, uint8_t* const table[3]);

// byte k of pixel i := min(255, byte k + table[k][i]) over the W x H pixels,
// directly on the interleaved frame.
void ApplyShading(uint8_t* rgb, uint32_t W, uint32_t H, const uint8_t* const table[3]);
