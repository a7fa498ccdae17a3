// Refined demosaic: the flipped standard demosaic, smoothed with a 3 x 3
// binomial filter per colour byte and sharpened again by an amount chosen
// from the local variation of the luminance (none below an activity of 1620,
// fully up to 9720, by half above), written back with the rows reversed, so
// the picture always has the upright orientation whatever VideoModel says.
//
// The filters treat each plane as one flat array of W x H entries, so the
// neighbours of a row's end entries lie on the adjacent rows, and each filter
// leaves zero outside the range it is defined on. Every byte of the RGB frame
// is written and none is read: the plane rows that the flipped demosaic does
// not compute (0 and H - 1) are taken as zero, and the whole frame feeds the
// filters.
#pragma once

#include <cstddef>
#include <cstdint>

// Working memory for frames up to kSensorWidth wide, of any height: the
// frame is processed a row at a time, each stage keeping its last few rows,
// so the intermediate planes stay in cache. The caller allocates it once
// (non-paged pool, aligned at least to 8 bytes) and may keep it between
// frames: nothing in it is read before this call has written it.
constexpr size_t kRefinedWorkspaceBytes = 103680;

// raw: a raw frame buffer of kRawFrameBytes; rgb: exactly 3 x W x H bytes.
// W a multiple of 8 from 8 to kSensorWidth, H even and at least 4; other
// frames are left untouched.
void RefinedDemosaic(const uint8_t* raw, uint8_t* rgb, uint32_t W, uint32_t H, uint8_t* workspace);
