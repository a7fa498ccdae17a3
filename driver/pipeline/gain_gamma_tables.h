// Channel gain tables and the tone (gamma) table built from the settings.
//
// A gain is in units of 1/500 (500 is x1.0). Tables have 256 entries, entry i
// the output for raw value i. Called by the property handlers and the
// settings load and save; the tables they fill are shared with the frame work
// item without a lock.
#pragma once

#include <cstdint>

// table[i] = min(255, floor(i x gain / 500 + 0.5)); all 0 for gain <= 0.
void BuildGainTable(uint8_t* table, int32_t gain);

// Derives the gain back from a channel table (built by BuildGainTable or by
// the one-shot white balance) from its first entry at or after a probe point
// that is neither 0 nor 255. Returns false when the table has no such entry.
bool ReadGainFromTable(const uint8_t* table, int32_t* gain);

// Index 1 ... 255 whose logarithm is nearest to v, found by bisection over
// log10Table (ties go to the upper index; above log10Table[253] the choice is
// between 254 and 255 only). A v below the table or NaN gives 1.
uint32_t NearestLogIndex(double v, const double* log10Table);

// Rebuilds gammaLut[1 ... 255] for gamma x, the curve 255 (i / 255)^(1 / x)
// rounded in the logarithmic domain, and sets *currentGamma to x. Does
// nothing when x equals *currentGamma. Entry 0 is never written.
// x by reference: the property handlers call it (floating_point.h).
void BuildGammaLut(const double& x, const double* log10Table, uint8_t* gammaLut, double* currentGamma);

// table256[i] = log10(i), table256[0] = 0 (from constants).
void FillLog10Table(double* table256);

// The 33 gamma values of the Gamma setting: 0.375 at 0 and 1, rising by
// 1/24 to 1.0 at 16, then by 1/8 to 3.0 at 32.
void FillGammaValues(double* values33);
