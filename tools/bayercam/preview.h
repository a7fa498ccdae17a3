// What the served page shows of a frame: a JPEG of it and its histograms,
// made once per frame and kind of viewer whatever the number of viewers.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/bayercam/embedded_camera.h"

namespace tools {

struct FrameAnalysis {
    std::array<uint32_t, 256> red{}, green{}, blue{}, luma{};
    double meanRed = 0, meanGreen = 0, meanBlue = 0, meanLuma = 0;
};

// Histograms of an RGB24 frame (blue, green, red per pixel) of that width,
// counted on one pixel of each step x step block; luma is
// (77 R + 150 G + 29 B) / 256.
FrameAnalysis AnalyseFrame(std::span<const uint8_t> rgb, uint32_t width, uint32_t step = 1);

// A bottom-up BGR frame as a JPEG, top row first. Throws std::runtime_error.
std::vector<uint8_t> EncodeJpeg(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, int quality);

// The frame with each factor x factor block averaged into one pixel (still
// bottom-up BGR); width and height must be multiples of factor.
std::vector<uint8_t> Downscale(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, uint32_t factor);

// The largest of 1, 2 and 4 that keeps a frame of width at least shownWidth
// pixels wide (shownWidth 0: 1).
uint32_t PreviewScale(uint32_t width, uint32_t shownWidth);

std::string Base64(std::span<const uint8_t> bytes);

// The preview message of a frame as JSON: frame, pictureNumber, dropCount,
// width, height, means, histogram, jpeg (base64) and the stream's counters.
std::string PreviewJson(const bayercam::LiveFrame& frame, const bayercam::LiveStatus& status);

// What the live view sends of a frame: the JSON of PreviewJson without the
// picture (its histograms counted on one pixel of each 2 x 2 block, and the
// JPEG's size in jpegWidth and jpegHeight), and the JPEG as bytes, scaled
// down by PreviewScale(width, shownWidth).
struct LivePreview {
    std::string meta;
    std::string jpeg;
};
LivePreview MakeLivePreview(const bayercam::LiveFrame& frame, const bayercam::LiveStatus& status, uint32_t scale);

// One frame's message for one kind of viewer: a long poll's whole JSON in
// text, or a live view's meta in text and its JPEG in jpeg.
struct PreviewMessage {
    uint64_t sequence = 0;
    std::string text;
    std::string jpeg;
};

// The viewers' waits for the preview of the next frame. One thread of its
// own builds the message of the newest frame once for every kind of viewer
// waiting (never on the thread that serves the connections, and never while
// nobody waits) and hands it to them; a viewer that waited a second gets
// null.
// The largest request a live view takes: {"after": N, "width": W}.
constexpr size_t kMaxLiveRequest = 1024;

class PreviewFeed {
public:
    using Reply = std::function<void(std::shared_ptr<const PreviewMessage>)>;
    // A long poll (shownWidth unset) or a live view that shows the picture
    // shownWidth pixels wide (0: as the camera delivers it).
    struct Viewer {
        uint64_t after = 0;
        std::optional<uint32_t> shownWidth;
    };
    explicit PreviewFeed(bayercam::EmbeddedCamera& camera, std::chrono::milliseconds wait = std::chrono::seconds(1));
    ~PreviewFeed();  // Stop
    PreviewFeed(const PreviewFeed&) = delete;
    PreviewFeed& operator=(const PreviewFeed&) = delete;

    // reply(message) with the newest frame's message once a frame after
    // viewer.after came: at once when that message was built already, else
    // on the feed's thread. reply must not block.
    void Wait(Viewer viewer, Reply reply);
    // Every waiter gets null; later waiters get null at once.
    void Stop();

private:
    struct Waiter {
        Viewer viewer;
        std::chrono::steady_clock::time_point deadline;
        Reply reply;
    };
    // The message a viewer takes of a frame of that width: 0 for a long
    // poll, else the live view's scale.
    static uint32_t KindOf(const Viewer& viewer, uint32_t width);
    void Run();

    bayercam::EmbeddedCamera& camera_;
    const std::chrono::milliseconds wait_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Waiter> waiters_;  // guarded by mutex_
    // The messages of the frame messagesSequence_, of messagesWidth_, by kind.
    std::map<uint32_t, std::shared_ptr<const PreviewMessage>> messages_;
    uint64_t messagesSequence_ = 0;
    uint32_t messagesWidth_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// A live view's request, {"after": N, "width": W} (W the width the page
// shows the picture at); nullopt for anything else.
std::optional<PreviewFeed::Viewer> ParseLiveRequest(std::string_view text);

}  // namespace tools
