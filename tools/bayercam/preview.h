// What the served page shows of a frame: a JPEG of it and its histograms,
// made once per frame whatever the number of viewers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "host/live_stream.h"

namespace tools {

struct FrameAnalysis {
    std::array<uint32_t, 256> red{}, green{}, blue{}, luma{};
    double meanRed = 0, meanGreen = 0, meanBlue = 0, meanLuma = 0;
};

// Histograms of an RGB24 frame (blue, green, red per pixel); luma is
// (77 R + 150 G + 29 B) / 256.
FrameAnalysis AnalyseFrame(std::span<const uint8_t> rgb);

// A bottom-up BGR frame as a JPEG, top row first. Throws std::runtime_error.
std::vector<uint8_t> EncodeJpeg(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, int quality);

std::string Base64(std::span<const uint8_t> bytes);

// The preview message of a frame as JSON: frame, pictureNumber, dropCount,
// width, height, means, histogram, jpeg (base64) and the stream's counters.
std::string PreviewJson(const host::LiveFrame& frame, const host::LiveStatus& status);

// The preview message of the newest frame, built by the first viewer that
// asks for it and shared with the others.
class PreviewCache {
public:
    std::shared_ptr<const std::string> For(const std::shared_ptr<const host::LiveFrame>& frame,
                                           const host::LiveStatus& status);

private:
    std::mutex mutex_;  // held while building: the others wait for the same message
    uint64_t sequence_ = 0;
    std::shared_ptr<const std::string> message_;
};

}  // namespace tools
