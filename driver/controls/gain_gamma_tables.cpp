#include "driver/controls/gain_gamma_tables.h"

#include <cmath>

void BuildGainTable(uint8_t* table, int32_t gain)
{
    const double factor = gain / 500.0;
    for (uint32_t i = 0; i < 256; ++i) {
        double a = i * factor + 0.5;
        if (a < 0) {
            a = 0;
        }
        if (a > 255) {
            a = 255;
        }
        table[i] = static_cast<uint8_t>(a);
    }
}

bool ReadGainFromTable(const uint8_t* table, int32_t* gain)
{
    // Probe downwards from the middle for an entry clear of saturation.
    uint32_t start = 128;
    while (start > 0 && table[start] >= 250) {
        start = start > 10 ? start / 2 : start - 1;
    }
    // Entry 0 carries no ratio (and is 0 in every table built here).
    for (uint32_t j = start > 0 ? start : 1; j < 256; ++j) {
        if (table[j] != 0 && table[j] != 255) {
            const double ratio = table[j] / static_cast<double>(j);
            *gain = static_cast<int32_t>(std::floor(ratio * 500.0 + 0.5));
            return true;
        }
    }
    return false;
}

uint32_t NearestLogIndex(double v, const double* log10Table)
{
    const double* L = log10Table;
    if (!(v >= L[0])) {
        return 1;  // below the table, or NaN, which no comparison would stop
    }
    uint32_t lo = 1;
    uint32_t hi = 255;
    uint32_t mid = 128;
    // Nine halvings reach any index of a rising table; the bound only guards
    // against a table that does not rise. mid stays within 1 ... 254.
    for (int round = 0; round < 16; ++round) {
        if (v <= L[mid] && v >= L[mid - 1]) {
            return v - L[mid - 1] >= L[mid] - v ? mid : mid - 1;
        }
        if (v < L[mid - 1]) {
            hi = mid;
            mid = (lo + hi) / 2;
        } else {
            lo = mid;
            mid = (lo + hi) / 2;
            if (mid == 254) {
                return v - L[254] >= L[255] - v ? 255 : 254;
            }
        }
    }
    return mid;
}

void BuildGammaLut(double x, const double* log10Table, uint8_t* gammaLut, double* currentGamma)
{
    if (x == *currentGamma) {
        return;
    }
    const double* L = log10Table;
    for (uint32_t i = 1; i < 256; ++i) {
        double v = L[i] / x + (x - 1) * L[255] / x;
        if (v < 0) {
            v = 0;
        }
        if (v > L[255]) {
            v = L[255];
        }
        gammaLut[i] = static_cast<uint8_t>(NearestLogIndex(v, L));
    }
    *currentGamma = x;
}

void FillLog10Table(double* table256)
{
    table256[0] = 0.0;
    for (uint32_t i = 1; i < 256; ++i) {
        table256[i] = std::log10(static_cast<double>(i));
    }
}

void FillGammaValues(double* values33)
{
    for (uint32_t i = 0; i <= 16; ++i) {
        values33[i] = i * (2.0 / 3.0) / 16 + 1.0 / 3.0;
    }
    for (uint32_t i = 17; i <= 32; ++i) {
        values33[i] = (i - 16.0) * 2 / 16 + 1;
    }
    values33[0] = values33[1];
}
