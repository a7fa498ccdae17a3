// Bad-pixel detection and correction on the raw Bayer frame.
//
// Pure stages: the camera-state glue (the detection sequence, the .bpt file)
// sits on top of them. Both run in the frame work item only.
#pragma once

#include <cstdint>

#include "driver/pipeline/frame_layout.h"

// Scans a W x H raw frame for pixels that differ by at least 20 levels from
// both the truncated mean of their two same-colour horizontal neighbours and
// that of their two vertical ones. Rows 2 ... H - 4 and columns 2 ... W - 4
// are examined. Fills `list` in scan order with frame coordinates and
// returns the count; candidates beyond kMaxBadPixels are dropped.
// `list` must hold kMaxBadPixels entries.
uint32_t DetectBadPixels(uint32_t W, uint32_t H, const uint8_t* raw, BadPixelEntry* list);

// Replaces each listed pixel, in list order and in place, by the truncated
// mean of its four same-colour neighbours taken from the frame as one flat
// array (k - 2, k + 2, k - 2W, k + 2W). Entries are sensor coordinates;
// (offsetX, offsetY) is the window's offset in the sensor, and an entry
// outside the window is skipped. `raw` must be a kRawFrameBytes buffer.
//
// The entries come from a file and may be anything: a listed pixel outside
// the buffer is skipped, and one with a neighbour outside the buffer (the
// upper neighbour of window row 1, the lower ones past the spare rows) is
// replaced by the truncated mean of the neighbours that lie inside it.
void CorrectBadPixels(uint32_t W, uint32_t H, uint8_t* raw, const BadPixelEntry* list, uint32_t count, uint32_t offsetX,
                      uint32_t offsetY);
