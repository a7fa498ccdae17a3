// Black-and-white preview demosaic: each output pixel is the luma of the
// 2 x 2 raw block whose top-left sample lies at its own position,
// Y = (306 red + 301 upper green + 300 lower green + 117 blue) >> 10, written
// to all three bytes. The upper green is the one on the block's first row.
//
// Contract as for the standard demosaic (demosaic_standard.h): raw is a raw
// frame buffer of kRawFrameBytes, out exactly 3 x W x H bytes, W a multiple of
// 8 (at least 8), H even (at least 4); no raw sample past P(H - 1, 0) is read.
#pragma once

#include <cstdint>

#include "driver/pipeline/demosaic_standard.h"

// Buffer row k from block row H - 1 - k (k = 2 ... H - 1); rows 1 and 0
// become copies of row 2.
void DemosaicMonochromeUpright(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);
// As upright, pixel X from block column W - 1 - X.
void DemosaicMonochromeMirrored(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);
// Buffer row k from block row k (k = 0 ... H - 3); rows H - 2 and H - 1
// become copies of row H - 3.
void DemosaicMonochromeFlipped(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);
// Buffer row k from block row k - 1 (k = 1 ... H - 2), pixel X from block
// column W - 1 - X; rows 0 and H - 1 are not written.
void DemosaicMonochromeMirroredFlipped(uint32_t W, uint32_t H, uint8_t* out, const uint8_t* raw);

// VideoModel 1 upright, 2 mirrored, 3 flipped, any other value mirrored and flipped.
DemosaicRoutine SelectMonochromeDemosaic(uint8_t videoModel);
