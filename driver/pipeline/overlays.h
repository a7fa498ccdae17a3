// Overlays drawn into the finished RGB24 frame, in stored-row coordinates
// (row 0 is the first row of the buffer). rgb holds exactly 3 x W x H bytes.
#pragma once

#include <cstdint>

// Red cross line. Position, in signed 32-bit arithmetic: the frame centre
// (H div 2, W div 2) when crossMid is non-zero, else row H - crossX and
// column crossY (both settings taken as signed); clamped to rows 1 ... H - 2
// and columns 1 ... W - 2. The vertical line covers rows 0 ... H - 2, two
// pixels wide when W > 1024; the horizontal line covers columns 0 ... W - 3,
// two pixels high when H > 800. Requires W >= 3 and H >= 3.
void DrawCrossLine(uint32_t W, uint32_t H, uint8_t* rgb, uint32_t crossX, uint32_t crossY, uint32_t crossMid);

// White-balance request marker: adds 100 modulo 256 to every byte of the
// 40 x 40 square of rows H - 100 ... H - 61 and columns W - 100 ... W - 61.
// Frames smaller than 100 x 100 are left untouched.
void DrawWhiteBalanceMarker(uint32_t W, uint32_t H, uint8_t* rgb);
