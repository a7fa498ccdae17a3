// Plain, obviously-correct loops of the demosaic families and the RGB24
// stages, written pixel by pixel from their definitions, for the
// byte-for-byte comparisons with the optimised stages.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reference {

// The four orientation variants chosen by videoModel (1, 2, 3, other).
void DemosaicStandard(uint8_t videoModel, uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);
void DemosaicMonochrome(uint8_t videoModel, uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);

// The refined demosaic with its eighteen full-frame working planes, with
// rows 0 and H - 1 of the RGB frame cleared before the first pass and the
// whole frame split into the planes.
void RefinedDemosaic(const uint8_t* raw, uint8_t* rgb, uint32_t W, uint32_t H);

void BuildShadingTables(const uint8_t* rgb, uint32_t W, uint32_t H, uint8_t* const table[3]);
void ApplyShading(uint8_t* rgb, uint32_t W, uint32_t H, const uint8_t* const table[3]);

// Test helpers shared by the image-stage tests.

// Deterministic pseudo-random bytes.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed);

// Equal buffers, or the row and byte of the first difference (rows of rowBytes).
::testing::AssertionResult SameBytes(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual,
                                     size_t rowBytes);

}  // namespace reference
