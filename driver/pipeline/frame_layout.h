// Raw and RGB24 frame conventions shared by every image stage.
//
// Raw frame: W x H bytes, row after row, one 8-bit sample per pixel; red at
// (even row, even column), blue at (odd row, odd column), green elsewhere.
// The buffer always holds kRawFrameBytes (1280 x 1026), so a sample one
// column past a row's end is simply the first sample of the next row, and the
// two spare rows below the largest frame can be read safely.
//
// RGB24 frame: 3 bytes per pixel in the order blue, green, red; rows of
// exactly 3 x W bytes; stored bottom-up (buffer row H - 1 is the top line).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kSensorWidth = 1280;
constexpr uint32_t kSensorHeight = 1024;
constexpr uint32_t kRawFrameBytes = 1280 * 1026;  // 1,313,280
constexpr uint32_t kGainMapEntries = kRawFrameBytes;
constexpr uint32_t kMaxBadPixels = 100000;

// One entry of the bad-pixel list and of the .bpt file: column then line.
struct BadPixelEntry {
    uint16_t x;
    uint16_t y;
};
static_assert(sizeof(BadPixelEntry) == 4);

// Buffers and tables that exist once for the driver and are shared by every
// camera (so one camera at a time is served). Allocated by device
// initialisation, released by uninitialisation; the stages receive the
// pieces they use as arguments.
struct PipelineBuffers {
    int16_t* GainMap;  // kGainMapEntries gains, 64 = 1.0
    uint8_t* RedLut;   // 256 entries each, applied at the sites of their colour
    uint8_t* GreenLut;
    uint8_t* BlueLut;
    uint8_t* ShadingTable[3];   // kRawFrameBytes each, for byte 0, 1, 2 of an RGB24 pixel
    double CurrentGamma;        // the gamma GammaLut was built for
    uint32_t Gamma;             // index into GammaValues (changed under the command lock)
    double* GammaValues;        // 33 entries
    double* Log10Table;         // 256 entries
    uint8_t* GammaLut;          // 256 entries
    uint8_t* ContrastScratch;   // kRawFrameBytes: input copy for the contrast pass
    uint8_t* RefinedWorkspace;  // working memory of the refined demosaic, taken at its first use
};

constexpr uint32_t kGammaValueCount = 33;
