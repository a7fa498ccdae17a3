#include "tools/bayercam/preview.h"

#include <turbojpeg.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <iterator>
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

PreviewFeed::PreviewFeed(host::LiveStream& live, std::chrono::milliseconds wait)
    : live_(live), wait_(wait), thread_([this] { Run(); })
{}

PreviewFeed::~PreviewFeed()
{
    Stop();
}

void PreviewFeed::Wait(uint64_t after, Reply reply)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The message at hand serves only while its frame is still the newest:
    // after a pause in viewing, or a format switch, it is out of date.
    std::shared_ptr<const host::LiveFrame> newest = live_.NextFrame(after, std::chrono::milliseconds(0));
    if (stopping_ || (message_ && newest && newest->sequence == messageSequence_)) {
        std::shared_ptr<const std::string> message = stopping_ ? nullptr : message_;
        lock.unlock();
        reply(std::move(message));
        return;
    }
    waiters_.push_back({after, std::chrono::steady_clock::now() + wait_, std::move(reply)});
    changed_.notify_one();
}

void PreviewFeed::Stop()
{
    std::vector<Waiter> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        left.swap(waiters_);
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
    for (Waiter& w : left) w.reply(nullptr);
}

void PreviewFeed::Run()
{
    // A frame arrives every 25 ms at most formats: looking again this often
    // lets a viewer that comes while the thread waits for a later frame get
    // the current one without waiting for that.
    constexpr std::chrono::milliseconds kLook{10};
    uint64_t tried = 0;  // the newest frame a message was made for (or failed to be)
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !waiters_.empty(); });
        if (stopping_) return;
        uint64_t oldest = UINT64_MAX;
        for (const Waiter& w : waiters_) oldest = std::min(oldest, w.after);
        lock.unlock();
        std::shared_ptr<const host::LiveFrame> frame = live_.NextFrame(std::max(oldest, tried), kLook);
        std::shared_ptr<const std::string> built;
        if (frame) {
            tried = frame->sequence;
            try {
                built = std::make_shared<const std::string>(PreviewJson(*frame, live_.Status()));
            } catch (const std::exception&) {
                // No message for this frame; the viewers wait on for the next.
            }
        }
        lock.lock();
        if (built) {
            message_ = built;
            messageSequence_ = frame->sequence;
        }
        const auto now = std::chrono::steady_clock::now();
        auto waiting = std::stable_partition(waiters_.begin(), waiters_.end(), [&](const Waiter& w) {
            return !(built && w.after < messageSequence_) && w.deadline > now;
        });
        std::vector<Waiter> answered(std::make_move_iterator(waiting), std::make_move_iterator(waiters_.end()));
        waiters_.erase(waiting, waiters_.end());
        const uint64_t sequence = messageSequence_;
        // Replies go out without the lock: one may call Wait again.
        lock.unlock();
        for (Waiter& w : answered) w.reply(built && w.after < sequence ? built : nullptr);
        lock.lock();
    }
}

}  // namespace tools
