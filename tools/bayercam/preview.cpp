#include "tools/bayercam/preview.h"

#include <turbojpeg.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tools {

FrameAnalysis AnalyseFrame(std::span<const uint8_t> rgb)
{
    // Neighbouring pixels mostly fall in the same bins: counting even and
    // odd pixels apart keeps each increment from waiting for the last one.
    uint32_t counts[2][4][256] = {};
    const size_t pixels = rgb.size() / 3;
    const uint8_t* p = rgb.data();
    for (size_t i = 0; i < pixels; ++i, p += 3) {
        uint32_t(&c)[4][256] = counts[i & 1];
        ++c[0][p[2]];
        ++c[1][p[1]];
        ++c[2][p[0]];
        ++c[3][(77u * p[2] + 150u * p[1] + 29u * p[0]) >> 8];
    }
    FrameAnalysis a;
    std::array<uint32_t, 256>* histograms[4] = {&a.red, &a.green, &a.blue, &a.luma};
    double* means[4] = {&a.meanRed, &a.meanGreen, &a.meanBlue, &a.meanLuma};
    for (int channel = 0; channel < 4; ++channel) {
        uint64_t sum = 0;
        for (int v = 0; v < 256; ++v) {
            (*histograms[channel])[v] = counts[0][channel][v] + counts[1][channel][v];
            sum += uint64_t(v) * (*histograms[channel])[v];
        }
        *means[channel] = pixels ? double(sum) / double(pixels) : 0;
    }
    return a;
}

std::vector<uint8_t> EncodeJpeg(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, int quality)
{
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

std::string Base64(std::span<const uint8_t> bytes)
{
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

std::string PreviewJson(const host::LiveFrame& frame, const host::LiveStatus& status)
{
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
                                                     const host::LiveStatus& status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!message_ || frame->sequence > sequence_) {  // an older frame gets the newer message
        message_ = std::make_shared<const std::string>(PreviewJson(*frame, status));
        sequence_ = frame->sequence;
    }
    return message_;
}

}  // namespace tools
