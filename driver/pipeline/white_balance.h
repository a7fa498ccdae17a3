// One-shot grey-world white balance and the per-frame channel tables.
//
// Red sites are (even row, even column), blue sites (odd row, odd column),
// green the two others. Each table maps a raw value to its output.
#pragma once

#include <cstdint>

// Measures the mean of each channel over the whole frame and rewrites the
// three tables so that every channel is scaled up to the largest mean:
// entry i = min(255, floor(i x M / mean + 0.5)). A channel whose mean is 0
// maps 0 to 0 and every other value to 255 (all 0 when every mean is 0).
// An empty frame leaves the tables as they are.
void ComputeWhiteBalance(uint32_t W, uint32_t H, const uint8_t* raw, uint8_t* redLut, uint8_t* greenLut,
                         uint8_t* blueLut);

// Maps every pixel in place through the table of its Bayer site. W and H
// even. Identity tables leave the frame unread.
void ApplyChannelTables(uint32_t W, uint32_t H, uint8_t* raw, const uint8_t* redLut, const uint8_t* greenLut,
                        const uint8_t* blueLut);
