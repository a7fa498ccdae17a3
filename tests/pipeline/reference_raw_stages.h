// Plain, obviously-correct loops of the raw-frame stages, written straight
// from their definitions without any restructuring, for the byte-for-byte
// comparisons with the optimised stages.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/pipeline/frame_layout.h"

namespace raw_reference {

struct FrameSize {
    uint32_t W;
    uint32_t H;
};
// The four video formats.
inline constexpr FrameSize kFormats[] = {{1280, 1024}, {1024, 768}, {800, 600}, {640, 480}};

// A full kRawFrameBytes buffer of uniformly random bytes 0 ... maxValue; a
// small maxValue gives many ties.
std::vector<uint8_t> RandomRawFrame(uint32_t seed, uint8_t maxValue = 255);

// Only for entries whose pixel and four neighbours lie inside the buffer.
void CorrectBadPixels(uint32_t W, uint32_t H, uint8_t* raw, const BadPixelEntry* list, uint32_t count, uint32_t offsetX,
                      uint32_t offsetY);
void ComputeGainMap(uint32_t W, uint32_t H, const uint8_t* raw, int16_t* gainMap);
void ApplyGainMap(uint32_t W, uint32_t H, uint8_t* raw, const int16_t* gainMap);
void ApplyChannelTables(uint32_t W, uint32_t H, uint8_t* raw, const uint8_t* redLut, const uint8_t* greenLut,
                        const uint8_t* blueLut);
void ApplyToneTable(double currentGamma, uint32_t W, uint32_t H, uint8_t* raw, const uint8_t* gammaLut);
void BoostCells(uint32_t W, uint32_t H, uint8_t* raw);
// Takes a full copy of the frame, as the pass is defined.
void ApplyContrast(uint32_t W, uint32_t H, uint8_t* raw, uint8_t contrast, bool greenBoost);

}  // namespace raw_reference
