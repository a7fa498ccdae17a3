// Flat-field gain map: calibration from one evenly lit raw frame, and the
// per-frame correction.
//
// Gains are signed 16-bit in units of 1/64 (64 is 1.0), one per raw pixel,
// indexed y x W + x like the frame. The caller owns the request flag and the
// .dat file; these stages only compute.
#pragma once

#include <cstdint>

// Fills gainMap[0 ... W x H - 1] so that each pixel of `raw` would be brought
// to the frame's target level, (3 red + 6 green + 1 blue mean) / 10 over the
// central half of the frame. A pixel reading 0 is taken as 1.
void ComputeGainMap(uint32_t W, uint32_t H, const uint8_t* raw, int16_t* gainMap);

// raw[k] := clamp((raw[k] x gainMap[k]) >> 6, 0, 255) for every pixel, with
// the full 32-bit product, so a negative gain gives 0. W x H must be a
// multiple of 8.
void ApplyGainMap(uint32_t W, uint32_t H, uint8_t* raw, const int16_t* gainMap);
