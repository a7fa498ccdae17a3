// Automatic exposure: one measurement of the raw frame and one control step.
//
// The caller keeps the cadence (every second eligible frame) and sends the
// command block after each step.
#pragma once

#include <cstdint>

// Measures the brightness L (0 ... 2550, ten times a weighted mean level) of
// the central 640 x 480 window of `raw` (the whole frame when it is not
// larger), then steps *exposal towards the band of `lightModel`
// (1: 1950 ... 2200, 2: 1700 ... 1900, other: 1400 ... 1600) or clears
// *autoExposure when L is inside the band or the exposure is 0. An exposure
// above 5000 is clamped to 5000.
void AutoExposureStep(uint32_t W, uint32_t H, const uint8_t* raw, uint8_t lightModel, uint32_t* exposal,
                      uint32_t* autoExposure);
