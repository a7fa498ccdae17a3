// What a pin kept running for a live view hands out: the newest frame and
// the stream's figures. Plain data with no platform in it, so that the
// embedding interface can hand it on without a copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct LiveFrame {
    std::vector<uint8_t> data;  // RGB24 as delivered: blue, green, red, bottom-up
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t sequence = 0;      // 1 for the first frame the stream delivered, across format changes
    int64_t pictureNumber = 0;  // KS_FRAME_INFO of the frame
    int64_t dropCount = 0;
    int64_t presentationTime = 0;  // 100 ns units
};

struct LiveStatus {
    uint32_t width = 0;
    uint32_t height = 0;
    bool running = false;  // false once the stream stopped under us (error says why) or Stop ran
    std::string error;
    uint64_t delivered = 0;  // frames delivered since the stream started
    uint64_t cancelled = 0;  // requests that came back without data while running
    int64_t pictureNumber = 0;
    int64_t dropped = 0;  // the driver's drop count of the latest frame
    double fps = 0;       // from the presentation times of the last frames
};

}  // namespace host
