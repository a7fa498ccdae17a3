/*
 * Works on raw Bayer frames held as one byte per pixel in tightly packed rows of W, with red on
 * even rows and columns, blue on odd ones and green elsewhere. The stages keep no state between
 * calls and, except for ComputeGainMap, rewrite the frame in place, so the order of calls shapes
 * the result. ComputeGainMap fills a map that ApplyGainMap then reads with the same W and H.
 * Integer divisions and their rounding are part of the result, so regrouping the arithmetic can
 * change bytes.
 */
#include "tests/pipeline/reference_raw_stages.h"

#include <random>

namespace raw_reference {

std::vector<uint8_t> RandomRawFrame(uint32_t seed, uint8_t maxValue)
{
    std::mt19937 rng(seed);
    // The distribution is over int because the standard does not allow it over uint8_t; both
    // bounds are inclusive.
    std::uniform_int_distribution<int> value(0, maxValue);
    std::vector<uint8_t> frame(kRawFrameBytes);
    for (uint8_t& b : frame) {
        b = static_cast<uint8_t>(value(rng));
    }
    return frame;
}

void CorrectBadPixels(uint32_t W, uint32_t H, uint8_t* raw, const BadPixelEntry* list, uint32_t count, uint32_t offsetX,
                      uint32_t offsetY)
{
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t x = list[i].x;
        const int64_t y = list[i].y;
        const int64_t ox = offsetX;
        const int64_t oy = offsetY;
        // Clearing the offset's low bit keeps the pixel's parity, and so its colour: offset 101
        // and x 105 give column 5. Zero marks an entry to skip.
        const int64_t xw = (ox < x && x < ox + W) ? x - (ox & ~int64_t{1}) : 0;
        const int64_t yw = (oy < y && y < oy + H) ? y - (oy & ~int64_t{1}) : 0;
        if (xw == 0 || yw == 0) {
            continue;
        }
        const int64_t k = yw * W + xw;
        const int64_t w = W;
        // Neighbours two away share the pixel's colour. Earlier corrections are already in raw, so
        // list order matters for entries close together.
        raw[k] = static_cast<uint8_t>((raw[k - 2] + raw[k + 2] + raw[k - 2 * w] + raw[k + 2 * w]) / 4);
    }
}

void ComputeGainMap(uint32_t W, uint32_t H, const uint8_t* raw, int16_t* gainMap)
{
    // Starting n at 1 rules out a division by zero and pulls each mean slightly low.
    uint32_t a = 0, b = 0, c = 0, n = 1;
    for (uint32_t y = H / 4; y < H - H / 4; y += 2) {
        for (uint32_t x = W / 4; x < W - W / 4; x += 2) {
            a += raw[y * W + x];
            b += raw[(y + 1) * W + x];
            c += raw[(y + 1) * W + x + 1];
            n += 1;
        }
    }
    const int32_t t = static_cast<int32_t>((3 * (a / n) + 6 * (b / n) + 1 * (c / n)) / 10);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            int32_t v = raw[y * W + x];
            // Avoids dividing by zero and caps the gain at 64 * 255 = 16320, which fits int16_t.
            if (v == 0) {
                v = 1;
            }
            // 64 means unity: with t 100, a pixel of 50 gets 128, and ApplyGainMap turns it into
            // 50 * 128 / 64 = 100.
            gainMap[y * W + x] = static_cast<int16_t>((64 * t) / v);
        }
    }
}

void ApplyGainMap(uint32_t W, uint32_t H, uint8_t* raw, const int16_t* gainMap)
{
    for (uint32_t k = 0; k < W * H; ++k) {
        const int64_t product = int64_t{raw[k]} * gainMap[k];
        int64_t out = product >= 0 ? product / 64 : -((-product + 63) / 64);  // floor
        if (out < 0) {
            out = 0;
        }
        if (out > 255) {
            out = 255;
        }
        raw[k] = static_cast<uint8_t>(out);
    }
}

void ApplyChannelTables(uint32_t W, uint32_t H, uint8_t* raw, const uint8_t* redLut, const uint8_t* greenLut,
                        const uint8_t* blueLut)
{
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            uint8_t& p = raw[y * W + x];
            const bool evenRow = y % 2 == 0;
            const bool evenColumn = x % 2 == 0;
            if (evenRow && evenColumn) {
                p = redLut[p];
            } else if (!evenRow && !evenColumn) {
                p = blueLut[p];
            } else {
                p = greenLut[p];
            }
        }
    }
}

void ApplyToneTable(double currentGamma, uint32_t W, uint32_t H, uint8_t* raw, const uint8_t* gammaLut)
{
    // At exactly 1.0 the table is not consulted, whatever it holds.
    if (currentGamma == 1.0) {
        return;
    }
    for (uint32_t k = 0; k < W * H; ++k) {
        raw[k] = gammaLut[raw[k]];
    }
}

void BoostCells(uint32_t W, uint32_t H, uint8_t* raw)
{
    for (uint32_t y = 2; y + 2 < H; y += 2) {
        for (uint32_t x = 2; x + 2 < W; x += 2) {
            int a = raw[y * W + x];
            int b = raw[(y + 1) * W + x + 1];
            int g = (raw[y * W + x + 1] + raw[(y + 1) * W + x]) / 2;
            // The pointers alias a, g and b, so the new values land in the right channel. Ties may
            // match several rules, but the outcome is the same.
            int* mx;
            int* md;
            int* mn;
            int rule;
            if (a >= g && g >= b) {
                rule = 1, mx = &a, md = &g, mn = &b;
            } else if (a >= b && b >= g) {
                rule = 2, mx = &a, md = &b, mn = &g;
            } else if (g >= a && a >= b) {
                rule = 3, mx = &g, md = &a, mn = &b;
            } else if (g >= b && b >= a) {
                rule = 4, mx = &g, md = &b, mn = &a;
            } else if (b >= g && g >= a) {
                rule = 5, mx = &b, md = &g, mn = &a;
            } else {
                rule = 6, mx = &b, md = &a, mn = &g;
            }
            const int max = *mx;
            const int mid = *md;
            const int min = *mn;
            // For a 200, g 100, b 50 this gives 200 + 97, clamped to 255. The clamp must come
            // first, as newMid uses the clamped rise: 100 + 55 * 50 / 135 = 120.
            int newMax = max + ((max - mid) * max * 5) / 1024;
            if (newMax > 255) {
                newMax = 255;
            }
            const int span = mid - min;
            int newMid;
            // Blue over green over red uses the original gap instead of the rise: b 200, g 100, a
            // 50 give 100 + 100 * 50 / 135 = 137.
            if (rule == 5) {
                newMid = mid + ((max - mid) * span) / (85 + span);
            } else {
                newMid = mid + ((newMax - max) * span) / (85 + span);
            }
            if (newMid > 255) {
                newMid = 255;
            }
            *mx = newMax;
            *md = newMid;
            raw[y * W + x] = static_cast<uint8_t>(a);
            raw[y * W + x + 1] = static_cast<uint8_t>(g);
            raw[(y + 1) * W + x] = static_cast<uint8_t>(g);
            raw[(y + 1) * W + x + 1] = static_cast<uint8_t>(b);
        }
    }
}

void ApplyContrast(uint32_t W, uint32_t H, uint8_t* raw, uint8_t contrast, bool greenBoost)
{
    // Neighbours must be read unmodified. The copy takes kRawFrameBytes whatever W and H are, so
    // raw must be that large.
    const std::vector<uint8_t> in(raw, raw + kRawFrameBytes);
    const int64_t c = contrast;
    const int64_t w = W;
    for (uint32_t y = 2; y + 2 < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            const int64_t k = int64_t{y} * w + x;
            const bool green = (x + y) % 2 == 1;
            int64_t v = in[k];
            if (greenBoost && green) {
                const int64_t n = (in[k - 1] + in[k + 1] + in[k - w] + in[k + w]) / 4;
                v = 2 * v - n;
            }
            const int64_t scaled = v * c;
            // Sharpened greens can be negative, so truncation would differ from floor: v -9 with c
            // 8 gives -5, not -4.
            const int64_t floored = scaled >= 0 ? scaled / 16 : -((-scaled + 15) / 16);
            // Contrast pivots on 128 and 16 is neutral; at 32, a value of 100 becomes 200 + 128 -
            // 256 = 72.
            int64_t out = floored + 128 - 8 * c;
            if (out < 0) {
                out = 0;
            }
            if (out > 255) {
                out = 255;
            }
            raw[k] = static_cast<uint8_t>(out);
        }
    }
}

}  // namespace raw_reference
