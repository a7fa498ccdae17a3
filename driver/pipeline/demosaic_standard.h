// Standard Bayer demosaic: each output pixel takes the blue sample, the
// halved (truncated) sum of the two green samples and the red sample of the
// 2 x 2 raw block whose top-left sample lies at the pixel's own position.
//
// Contract of every variant: raw is a raw frame buffer of kRawFrameBytes;
// out holds exactly 3 x W x H bytes; W is a multiple of 8 and H even, both at
// least 8 and 4 (smaller frames are left untouched). Block rows 0 ... H - 3
// are computed; the block in column W - 1 takes its right-hand samples from
// the first column of the next raw rows (border repair replaces that pixel
// for VideoModel 1 to 4), so no raw sample past P(H - 1, 0) is read.
#pragma once

#include <cstddef>
#include <cstdint>

// One orientation variant of a demosaic family, picked once per frame.
using DemosaicRoutine = void (*)(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);

// Buffer row k from block row H - 2 - k (k = 1 ... H - 2); rows 0 and H - 1
// are not written. Pixels W - 2 and W - 1 of both rows of a raw row pair
// repeat pixels W - 6 and W - 5 of the pair's odd block row.
void DemosaicStandardUpright(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);
// Buffer row k from block row H - 1 - k (k = 2 ... H - 1), pixel X from block
// column W - 1 - X; rows 1 and 0 become copies of row 2.
void DemosaicStandardMirrored(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);
// Buffer row k from block row k - 1 (k = 1 ... H - 2); rows 0 and H - 1 are
// not written; row ends repeated as in the upright variant.
void DemosaicStandardFlipped(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);
// Buffer row k from block row k (k = 0 ... H - 3), pixel X from block column
// W - 1 - X; rows H - 2 and H - 1 become copies of row H - 3.
void DemosaicStandardMirroredFlipped(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);

// VideoModel 1 upright, 2 mirrored, 3 flipped, any other value mirrored and flipped.
DemosaicRoutine SelectStandardDemosaic(uint8_t videoModel);

struct BlockPixel {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
};

// The standard pixel of the block whose top-left sample is P(r, c).
inline BlockPixel StandardBlock(const uint8_t* raw, uint32_t W, uint32_t r, uint32_t c)
{
    // The block's red sample sits on its even raw row, the blue on its odd one.
    const uint8_t* redRow = raw + static_cast<size_t>(r + (r & 1)) * W;
    const uint8_t* blueRow = raw + static_cast<size_t>(r | 1) * W;
    const uint32_t even = c + (c & 1);
    const uint32_t odd = c | 1;
    return BlockPixel{blueRow[odd], static_cast<uint8_t>((redRow[odd] + blueRow[even]) >> 1), redRow[even]};
}

// Block row r (0 ... H - 3) as three planes of W bytes, for the refined demosaic.
void StandardBlockRowPlanes(uint32_t W, const uint8_t* raw, uint32_t r, uint8_t* blue, uint8_t* green, uint8_t* red);
