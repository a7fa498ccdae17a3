#include "driver/pipeline/white_balance.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

void BuildBalanceTable(uint32_t largestMean, uint32_t mean, uint8_t* table)
{
    if (mean == 0) {
        // The factor would be infinite (or 0 / 0 when every mean is 0):
        // 0 stays 0, and everything else saturates unless nothing is lit.
        table[0] = 0;
        std::fill(table + 1, table + 256, largestMean > 0 ? 255 : 0);
        return;
    }
    const double factor = static_cast<double>(largestMean) / static_cast<double>(mean);
    for (uint32_t i = 0; i < 256; ++i) {
        double t = i * factor;
        if (t > 255) {
            t = 254.9;
        }
        table[i] = static_cast<uint8_t>(t + 0.5);
    }
}

}  // namespace

void ComputeWhiteBalance(uint32_t W, uint32_t H, const uint8_t* raw, uint8_t* redLut, uint8_t* greenLut,
                         uint8_t* blueLut)
{
    const uint32_t quarter = W * H / 4;
    if (quarter == 0) {
        return;
    }
    uint32_t red = 0;
    uint32_t green = 0;
    uint32_t blue = 0;
    for (uint32_t y = 0; y < H; y += 2) {
        const uint8_t* row = raw + y * W;
        const uint8_t* next = row + W;
        for (uint32_t x = 0; x < W; x += 2) {
            red += row[x];
            green += row[x + 1] + next[x];
            blue += next[x + 1];
        }
    }
    const uint32_t meanRed = red / quarter;
    const uint32_t meanGreen = green / (W * H / 2);
    const uint32_t meanBlue = blue / quarter;
    const uint32_t largest = std::max({meanGreen, meanBlue, meanRed});
    BuildBalanceTable(largest, meanRed, redLut);
    BuildBalanceTable(largest, meanGreen, greenLut);
    BuildBalanceTable(largest, meanBlue, blueLut);
}

namespace {

// Four entries at a time: the banded raw pass asks this for every band.
bool IsIdentity(const uint8_t* table)
{
    uint32_t expected = 0x03020100;  // entries 0 ... 3, little-endian
    for (uint32_t i = 0; i < 256; i += 4, expected += 0x04040404) {
        uint32_t entries;
        std::memcpy(&entries, table + i, sizeof entries);
        if (entries != expected) {
            return false;
        }
    }
    return true;
}

// One row through the tables of its even and odd columns. A byte loop is
// bound by its one store per sample; here four looked-up samples go out in
// one store (x86 is little-endian: the low byte lands first).
void LookUpRow(uint8_t* row, uint32_t W, const uint8_t* evenLut, const uint8_t* oddLut)
{
    uint32_t x = 0;
    for (; x + 4 <= W; x += 4) {
        const uint32_t word = uint32_t{evenLut[row[x]]} | uint32_t{oddLut[row[x + 1]]} << 8 |
                              uint32_t{evenLut[row[x + 2]]} << 16 | uint32_t{oddLut[row[x + 3]]} << 24;
        std::memcpy(row + x, &word, sizeof word);
    }
    for (; x < W; x += 2) {
        row[x] = evenLut[row[x]];
        row[x + 1] = oddLut[row[x + 1]];
    }
}

}  // namespace

void ApplyChannelTables(uint32_t W, uint32_t H, uint8_t* raw, const uint8_t* redLut, const uint8_t* greenLut,
                        const uint8_t* blueLut)
{
    // The tables after initialisation, and whenever the gains are 500 and
    // no tone table is folded in: nothing would change.
    if (IsIdentity(redLut) && IsIdentity(greenLut) && IsIdentity(blueLut)) {
        return;
    }
    for (uint32_t y = 0; y < H; y += 2) {
        uint8_t* row = raw + static_cast<size_t>(y) * W;
        LookUpRow(row, W, redLut, greenLut);
        LookUpRow(row + W, W, greenLut, blueLut);
    }
}
