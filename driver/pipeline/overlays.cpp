/*
 * Paints a cross line and a marker square straight into packed three-byte pixels. Each drawing
 * function checks the frame size, then finds its pixels through PixelAt. The marker builds on the
 * bytes already there, so drawing order matters where the two overlap.
 */
#include "driver/pipeline/overlays.h"

#include <algorithm>
#include <cstddef>

namespace {

void PaintRed(uint8_t* pixel)
{
    // Bytes run blue, green, red.
    pixel[0] = 0;
    pixel[1] = 0;
    pixel[2] = 255;
}

uint8_t* PixelAt(uint8_t* rgb, uint32_t W, uint32_t row, uint32_t column)
{
    return rgb + 3 * (static_cast<size_t>(row) * W + column);
}

}  // namespace

void DrawCrossLine(uint32_t W, uint32_t H, uint8_t* rgb, uint32_t crossX, uint32_t crossY, uint32_t crossMid)
{
    if (W < 3 || H < 3) {
        return;
    }
    const int32_t width = static_cast<int32_t>(W);
    const int32_t height = static_cast<int32_t>(H);
    int32_t row = height / 2;
    int32_t column = width / 2;
    if (crossMid == 0) {
        // The subtraction wraps as the 32-bit original does rather than overflow.
        row = static_cast<int32_t>(H - crossX);
        column = static_cast<int32_t>(crossY);
    }
    // Stopping one short of the last row and column leaves room for a thick line's second pixel.
    // With H = 480 and crossX = 500, row -20 becomes 1.
    row = std::clamp(row, 1, height - 2);
    column = std::clamp(column, 1, width - 2);

    const uint32_t lineColumn = static_cast<uint32_t>(column);
    const bool wideLine = W > 1024;
    for (uint32_t i = 0; i + 1 < H; ++i) {
        PaintRed(PixelAt(rgb, W, i, lineColumn));
        if (wideLine) {
            PaintRed(PixelAt(rgb, W, i, lineColumn + 1));
        }
    }
    const uint32_t lineRow = static_cast<uint32_t>(row);
    const bool highLine = H > 800;
    for (uint32_t j = 0; j + 2 < W; ++j) {
        PaintRed(PixelAt(rgb, W, lineRow, j));
        if (highLine) {
            PaintRed(PixelAt(rgb, W, lineRow + 1, j));
        }
    }
}

void DrawWhiteBalanceMarker(uint32_t W, uint32_t H, uint8_t* rgb)
{
    // Below 100 the unsigned H - 100 or W - 100 would wrap to a huge index.
    if (W < 100 || H < 100) {
        return;
    }
    for (uint32_t y = H - 100; y <= H - 61; ++y) {
        uint8_t* bytes = PixelAt(rgb, W, y, W - 100);
        for (uint32_t b = 0; b < 3 * 40; ++b) {
            // The cast drops the carry: 200 becomes 44, not 255.
            bytes[b] = static_cast<uint8_t>(bytes[b] + 100);
        }
    }
}
