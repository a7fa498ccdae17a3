// What the served page shows of a frame: a JPEG of it and its histograms,
// made once per frame whatever the number of viewers.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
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

// The viewers' long polls for the preview of the next frame. One thread of
// its own builds the message of the newest frame once for every viewer
// waiting (never on the thread that serves the connections, and never while
// nobody waits) and hands it to them; a viewer that waited a second gets
// null.
class PreviewFeed {
public:
    using Reply = std::function<void(std::shared_ptr<const std::string>)>;
    explicit PreviewFeed(host::LiveStream& live, std::chrono::milliseconds wait = std::chrono::seconds(1));
    ~PreviewFeed();  // Stop
    PreviewFeed(const PreviewFeed&) = delete;
    PreviewFeed& operator=(const PreviewFeed&) = delete;

    // reply(message) with the newest frame's message once a frame after
    // `after` came: at once when that message was built already, else on
    // the feed's thread. reply must not block.
    void Wait(uint64_t after, Reply reply);
    // Every waiter gets null; later waiters get null at once.
    void Stop();

private:
    struct Waiter {
        uint64_t after;
        std::chrono::steady_clock::time_point deadline;
        Reply reply;
    };
    void Run();

    host::LiveStream& live_;
    const std::chrono::milliseconds wait_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Waiter> waiters_;  // guarded by mutex_
    std::shared_ptr<const std::string> message_;
    uint64_t messageSequence_ = 0;  // the frame of message_
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tools
