// Border repair of an RGB24 frame after any demosaic: the two outermost rows
// at each end and a few outermost columns, which the demosaics leave unset or
// compute from samples past a row's end, become copies of nearby inner ones.
#pragma once

#include <cstdint>

// In place, whole pixels. Rows first: 0 := 3, 1 := 2, H - 1 := H - 4,
// H - 2 := H - 3. Then in every row, by videoModel:
//   1, 3: pixel 0 := 1, then pixel W - n - 1 + j := W - n - 1 - j, j = 1 ... n;
//   2, 4: pixel W - 1 := W - 2, then pixel n - j := n + j, j = 1 ... n;
//   other values: no column copies.
// The work item passes n = 3. rgb holds exactly 3 x W x H bytes, H >= 4,
// W >= 2; n is limited to (W - 1) / 2 so every copy stays inside the row.
void RepairBorders(uint32_t W, uint32_t H, uint8_t* rgb, uint8_t videoModel, uint32_t n);
