#include "driver/pipeline/bad_pixels.h"

#include <cstdlib>

uint32_t DetectBadPixels(uint32_t W, uint32_t H, const uint8_t* raw, BadPixelEntry* list)
{
    uint32_t n = 0;
    for (uint32_t y = 2; y + 3 < H; ++y) {
        const uint8_t* row = raw + y * W;
        const uint8_t* above = row - 2 * W;
        const uint8_t* below = row + 2 * W;
        for (uint32_t x = 2; x + 3 < W; ++x) {
            const int c = row[x];
            const int h = (row[x - 2] + row[x + 2]) / 2;
            const int v = (above[x] + below[x]) / 2;
            if (std::abs(c - h) >= 20 && std::abs(c - v) >= 20 && n < kMaxBadPixels) {
                list[n].x = static_cast<uint16_t>(x);
                list[n].y = static_cast<uint16_t>(y);
                ++n;
            }
        }
    }
    return n;
}

namespace {

// Window position of a sensor coordinate, or 0 when it is not strictly inside
// the window (offset, offset + size). Clearing bit 0 of the offset keeps the
// Bayer parity of the sensor position.
uint32_t WindowCoordinate(uint32_t sensor, uint32_t offset, uint32_t size)
{
    if (sensor <= offset || sensor - offset >= size) {
        return 0;
    }
    return sensor - (offset & ~1u);
}

}  // namespace

void CorrectBadPixels(uint32_t W, uint32_t H, uint8_t* raw, const BadPixelEntry* list, uint32_t count, uint32_t offsetX,
                      uint32_t offsetY)
{
    const uint32_t rowStep = 2 * W;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t x = WindowCoordinate(list[i].x, offsetX, W);
        const uint32_t y = WindowCoordinate(list[i].y, offsetY, H);
        if (x == 0 || y == 0) {
            continue;
        }
        const uint32_t k = y * W + x;
        if (k >= kRawFrameBytes) {
            continue;
        }
        // Inside the buffer all four neighbours exist and this is their plain
        // mean; at its ends only the neighbours that exist are averaged.
        uint32_t sum = 0;
        uint32_t neighbours = 0;
        if (k >= 2) {
            sum += raw[k - 2];
            ++neighbours;
        }
        if (k + 2 < kRawFrameBytes) {
            sum += raw[k + 2];
            ++neighbours;
        }
        if (k >= rowStep) {
            sum += raw[k - rowStep];
            ++neighbours;
        }
        if (k + rowStep < kRawFrameBytes) {
            sum += raw[k + rowStep];
            ++neighbours;
        }
        // A constant divisor in the usual case keeps a long list cheap.
        raw[k] = static_cast<uint8_t>(neighbours == 4 ? sum / 4 : sum / neighbours);
    }
}
