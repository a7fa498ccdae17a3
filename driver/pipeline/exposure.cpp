/*
 * Adjusts the exposure by one step per call, using the brightness of the current raw frame.
 * AutoExposureStep has MeasureBrightness reduce the frame to one number, compares it with the
 * limits from BandOf and writes the result through the caller's pointers; no state is kept here.
 */
#include "driver/pipeline/exposure.h"

namespace {

struct BrightnessBand {
    uint32_t low;
    uint32_t high;
};

BrightnessBand BandOf(uint8_t lightModel)
{
    switch (lightModel) {
    case 1:
        return {1950, 2200};
    case 2:
        return {1700, 1900};
    default:
        return {1400, 1600};
    }
}

uint32_t MeasureBrightness(uint32_t W, uint32_t H, const uint8_t* raw)
{
    uint32_t x0 = 0;
    uint32_t x1 = W;
    uint32_t y0 = 0;
    uint32_t y1 = H;
    // Both dimensions must exceed the window, or the subtractions below could wrap around.
    if (W > 640 && H > 480) {
        x0 = W / 2 - 320;
        x1 = W / 2 + 320;
        y0 = H / 2 - 240;
        y1 = H / 2 + 240;
    }
    uint32_t sumA = 0;
    uint32_t sumB = 0;
    uint32_t sumC = 0;
    // Starting at 1 rules out division by zero.
    uint32_t cells = 1;
    for (uint32_t y = y0; y < y1; y += 2) {
        const uint8_t* row = raw + y * W;
        const uint8_t* next = row + W;
        for (uint32_t x = x0; x < x1; x += 2) {
            sumA += row[x];
            sumB += next[x];
            sumC += row[x + 1];
            ++cells;
        }
    }
    return 6 * (sumA / cells) + 3 * (sumB / cells) + sumC / cells;
}

}  // namespace

void AutoExposureStep(uint32_t W, uint32_t H, const uint8_t* raw, uint8_t lightModel, uint32_t* exposal,
                      uint32_t* autoExposure)
{
    const uint32_t brightness = MeasureBrightness(W, H, raw);
    const BrightnessBand band = BandOf(lightModel);
    const bool tooDark = brightness < band.low;
    const bool tooBright = brightness > band.high;
    const uint32_t e = *exposal;

    // This call only clamps; brightness steps resume on the next one. Below 20, multiplying by
    // 1.05 would stall: 19 gives 19.95, truncated to 19.
    if (e > 5000) {
        *exposal = 5000;
    } else if (e == 0 || (!tooDark && !tooBright)) {
        *autoExposure = 0;
    } else if (e >= 20) {
        // Proportional steps, products in double and truncated: 100 -> 105 / 96.
        *exposal = static_cast<uint32_t>(e * (tooDark ? 1.05 : 0.96));
    } else {
        *exposal = tooDark ? e + 1 : e - 1;
    }
}
