#include "tools/bayercam/preview.h"

#include <turbojpeg.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tools {

FrameAnalysis AnalyseFrame(std::span<const uint8_t> rgb) {
    FrameAnalysis a;
    uint64_t sums[4] = {};
    const size_t pixels = rgb.size() / 3;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t b = rgb[3 * i], g = rgb[3 * i + 1], r = rgb[3 * i + 2];
        const uint8_t y = static_cast<uint8_t>((77u * r + 150u * g + 29u * b) >> 8);
        ++a.red[r];
        ++a.green[g];
        ++a.blue[b];
        ++a.luma[y];
        sums[0] += r;
        sums[1] += g;
        sums[2] += b;
        sums[3] += y;
    }
    if (pixels) {
        a.meanRed = double(sums[0]) / double(pixels);
        a.meanGreen = double(sums[1]) / double(pixels);
        a.meanBlue = double(sums[2]) / double(pixels);
        a.meanLuma = double(sums[3]) / double(pixels);
    }
    return a;
}

std::vector<uint8_t> EncodeJpeg(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, int quality) {
    if (rgb.size() != 3ull * width * height) throw std::runtime_error("frame size does not match its format");
    tjhandle handle = tjInitCompress();
    if (!handle) throw std::runtime_error("JPEG encoder unavailable");
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(handle, rgb.data(), int(width), int(3 * width), int(height), TJPF_BGR, &jpeg, &size,
                                   TJSAMP_420, quality, TJFLAG_BOTTOMUP | TJFLAG_FASTDCT);
    std::string reason = failed ? tjGetErrorStr2(handle) : "";
    std::vector<uint8_t> out;
    if (!failed) out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    if (failed) throw std::runtime_error("JPEG encoding failed: " + reason);
    return out;
}

std::string Base64(std::span<const uint8_t> bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const uint32_t v = uint32_t(bytes[i]) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

std::string PreviewJson(const host::LiveFrame& frame, const host::LiveStatus& status) {
    const FrameAnalysis a = AnalyseFrame(frame.data);
    nlohmann::json message = {
        {"frame", frame.sequence},
        {"pictureNumber", frame.pictureNumber},
        {"dropCount", frame.dropCount},
        {"width", frame.width},
        {"height", frame.height},
        {"delivered", status.delivered},
        {"fps", status.fps},
        {"means", {{"r", a.meanRed}, {"g", a.meanGreen}, {"b", a.meanBlue}, {"luma", a.meanLuma}}},
        {"histogram", {{"r", a.red}, {"g", a.green}, {"b", a.blue}, {"luma", a.luma}}},
        {"jpeg", Base64(EncodeJpeg(frame.data, frame.width, frame.height, 80))},
    };
    return message.dump();
}

std::shared_ptr<const std::string> PreviewCache::For(const std::shared_ptr<const host::LiveFrame>& frame,
                                                     const host::LiveStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!message_ || frame->sequence > sequence_) {  // an older frame gets the newer message
        message_ = std::make_shared<const std::string>(PreviewJson(*frame, status));
        sequence_ = frame->sequence;
    }
    return message_;
}

}  // namespace tools
