/*
 * Patches the edges of an RGB24 frame in place, rows first, so the column copies chosen by
 * videoModel also run through the rows just replaced.
 */
#include "driver/pipeline/border_repair.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

void CopyRow(uint8_t* rgb, size_t rowBytes, uint32_t to, uint32_t from)
{
    std::memcpy(rgb + rowBytes * to, rgb + rowBytes * from, rowBytes);
}

void CopyPixel(uint8_t* row, uint32_t to, uint32_t from)
{
    std::memcpy(row + 3 * static_cast<size_t>(to), row + 3 * static_cast<size_t>(from), 3);
}

}  // namespace

void RepairBorders(uint32_t W, uint32_t H, uint8_t* rgb, uint8_t videoModel, uint32_t n)
{
    // In a smaller frame the unsigned H - 4 or W - 2 would wrap to a huge index.
    if (H < 4 || W < 2) {
        return;
    }
    const size_t rowBytes = 3 * static_cast<size_t>(W);
    CopyRow(rgb, rowBytes, 0, 3);
    CopyRow(rgb, rowBytes, 1, 2);
    CopyRow(rgb, rowBytes, H - 1, H - 4);
    CopyRow(rgb, rowBytes, H - 2, H - 3);

    // Keeps the farthest source column inside the row: W = 6 cuts n = 3 to 2.
    n = std::min(n, (W - 1) / 2);
    if (videoModel == 1 || videoModel == 3) {
        for (uint32_t y = 0; y < H; ++y) {
            uint8_t* row = rgb + rowBytes * y;
            CopyPixel(row, 0, 1);
            for (uint32_t j = 1; j <= n; ++j) {
                // Mirrors about column W - n - 1: for W = 640, n = 3, 637 takes 635 and 639 takes
                // 633.
                CopyPixel(row, W - n - 1 + j, W - n - 1 - j);
            }
        }
    } else if (videoModel == 2 || videoModel == 4) {
        for (uint32_t y = 0; y < H; ++y) {
            uint8_t* row = rgb + rowBytes * y;
            CopyPixel(row, W - 1, W - 2);
            for (uint32_t j = 1; j <= n; ++j) {
                // Mirrors about column n: for n = 3, 2 takes 4 and 0 takes 6.
                CopyPixel(row, n - j, n + j);
            }
        }
    }
}
