// Tone table, colour boost and contrast on the raw Bayer frame, in place.
//
// Red sites are (even row, even column), blue sites (odd row, odd column),
// green the two others. All run in the frame work item, after the channel
// tables and before the demosaic.
#pragma once

#include <cstdint>

// raw[k] := gammaLut[raw[k]] over the frame, unless currentGamma is exactly
// 1.0 (the table is then the identity by contract and is not even read).
void ApplyToneTable(double currentGamma, uint32_t W, uint32_t H, uint8_t* raw, const uint8_t* gammaLut);

// Composes the tone table into the three channel tables, entry by entry, so
// that ApplyChannelTables with them gives what ApplyChannelTables with the
// tables as they were and then ApplyToneTable give, in one pass. Leaves them
// (and does not read gammaLut) when currentGamma is exactly 1.0.
// currentGamma by reference: the frame work item calls it (floating_point.h).
void FoldToneTable(const double& currentGamma, const uint8_t* gammaLut, uint8_t* redLut, uint8_t* greenLut,
                   uint8_t* blueLut);

// Saturation boost per 2 x 2 cell: raises the largest of red, mean green and
// blue and drags the middle one along, leaves the smallest. Both green sites
// of a boosted cell get the new green. Cells touching the two outermost rows
// or columns are left alone.
void BoostCells(uint32_t W, uint32_t H, uint8_t* raw);
// BoostCells on the cells whose top row lies in [firstRow, endRow).
void BoostCellRows(uint32_t W, uint32_t H, uint8_t* raw, uint32_t firstRow, uint32_t endRow);

// Contrast stretch about 128 with gain contrast / 16 on rows 2 ... H - 3
// (the two top and bottom rows are untouched): out = clamp(floor(v x c / 16)
// + 128 - 8c, 0, 255). v is the pixel, or with greenBoost at green sites
// 2 x P - (left + right + up + down) / 4, the neighbours taken from the frame
// as one flat array and before the pass. `scratch` holds at least 2 x W bytes
// (the caller passes its frame-sized scratch buffer) and must not overlap raw.
void ApplyContrast(uint32_t W, uint32_t H, uint8_t* raw, uint8_t* scratch, uint8_t contrast, bool greenBoost);
// ApplyContrast on the rows in [firstRow, endRow) only, for a frame stretched
// a band at a time from the top: row endRow must be as the stages before
// left it, and the call for the band above must have stretched row
// firstRow - 1 with the same scratch, which keeps that row's input.
void ApplyContrastRows(uint32_t W, uint32_t H, uint8_t* raw, uint8_t* scratch, uint8_t contrast, bool greenBoost,
                       uint32_t firstRow, uint32_t endRow);

// The colour and contrast stage: BoostCells first when colorAdjustType is 2,
// then ApplyContrast, with the green boost when colorAdjustType is 1.
void AdjustColorAndContrast(uint32_t W, uint32_t H, uint8_t* raw, uint8_t* scratch, uint8_t contrast,
                            uint32_t colorAdjustType);

// Rows of the raw frame per band of AdjustRawFrame: the band and its gains
// stay in the cache between the stages. Even, so that no cell straddles two.
constexpr uint32_t kRawBandRows = 16;

// The raw-frame stages from the channel tables on, a band of rows at a time,
// giving byte for byte what ApplyChannelTables, then ApplyGainMap when
// gainMap is not null, then AdjustColorAndContrast give over the whole
// frame. W and H even, W x H a multiple of 8, scratch as for ApplyContrast.
void AdjustRawFrame(uint32_t W, uint32_t H, uint8_t* raw, uint8_t* scratch, const uint8_t* redLut,
                    const uint8_t* greenLut, const uint8_t* blueLut, const int16_t* gainMap, uint8_t contrast,
                    uint32_t colorAdjustType);
