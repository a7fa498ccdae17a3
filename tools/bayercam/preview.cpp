/*
 * Turns captured frames, blue-green-red and bottom-up, into what live viewers receive: histograms
 * and means, a JPEG, and JSON around them. A viewer gets either one JSON text with the full-size
 * JPEG inside as Base64 or, when it gives its display width, JSON and a JPEG apart, possibly
 * reduced. PreviewFeed holds the viewers that wait; its one thread looks for a newer frame, builds
 * each kind of message once and answers those who want it. The mutex guards the waiting list and
 * the last messages, and is released while the thread looks, encodes or replies.
 */
#include "tools/bayercam/preview.h"

#include <turbojpeg.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <set>
#include <stdexcept>

namespace tools {

FrameAnalysis AnalyseFrame(std::span<const uint8_t> rgb, uint32_t width, uint32_t step)
{
    // Neighbouring pixels mostly fall in the same bins: counting even and
    // odd pixels apart keeps each increment from waiting for the last one.
    uint32_t counts[2][4][256] = {};
    // Only whole rows count, and a width of 0 gives no rows, so the means come out as 0.
    const size_t rows = width ? rgb.size() / 3 / width : 0;
    size_t pixels = 0;
    for (size_t y = 0; y < rows; y += step) {
        const uint8_t* p = rgb.data() + 3 * y * width;
        for (size_t x = 0; x < width; x += step, p += 3 * step, ++pixels) {
            uint32_t(&c)[4][256] = counts[pixels & 1];
            ++c[0][p[2]];
            ++c[1][p[1]];
            ++c[2][p[0]];
            // The weights add up to 256, so the shift by 8 keeps luma within 0 to 255: white gives
            // 255 x 256 >> 8 = 255.
            ++c[3][(77u * p[2] + 150u * p[1] + 29u * p[0]) >> 8];
        }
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
    // With jpeg null the library allocates the output, which tjFree releases below.
    // TJFLAG_BOTTOMUP makes the last row in memory the top of the picture.
    const int failed = tjCompress2(handle, rgb.data(), int(width), int(3 * width), int(height), TJPF_BGR, &jpeg, &size,
                                   TJSAMP_420, quality, TJFLAG_BOTTOMUP | TJFLAG_FASTDCT);
    // Copied now, since the text belongs to the handle destroyed below.
    std::string reason = failed ? tjGetErrorStr2(handle) : "";
    std::vector<uint8_t> out;
    if (!failed) out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    if (failed) throw std::runtime_error("JPEG encoding failed: " + reason);
    return out;
}

// Averages each factor x factor block per channel. The row order stays bottom-up, so EncodeJpeg
// takes the result as it takes a frame.
std::vector<uint8_t> Downscale(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, uint32_t factor)
{
    // A factor of at most 16 also keeps a column sum within 16 bits: 16 x 255 = 4080.
    if (factor == 0 || factor > 16 || width % factor || height % factor || rgb.size() != 3ull * width * height)
        throw std::runtime_error("frame size does not match its format");
    const uint32_t outWidth = width / factor, outHeight = height / factor, area = factor * factor;
    std::vector<uint8_t> out(3ull * outWidth * outHeight);
    // The rows of a block added first (a plain loop over bytes, which the
    // compiler vectorises), then each pixel's factor columns.
    std::vector<uint16_t> columns(3ull * width);
    for (uint32_t y = 0; y < outHeight; ++y) {
        std::fill(columns.begin(), columns.end(), 0);
        for (uint32_t dy = 0; dy < factor; ++dy) {
            const uint8_t* row = rgb.data() + 3ull * (y * factor + dy) * width;
            for (size_t i = 0; i < columns.size(); ++i) columns[i] = uint16_t(columns[i] + row[i]);
        }
        uint8_t* target = out.data() + 3ull * y * outWidth;
        const uint16_t* block = columns.data();
        for (uint32_t x = 0; x < outWidth; ++x, block += 3 * factor, target += 3)
            for (uint32_t c = 0; c < 3; ++c) {
                // Starting at half the area rounds to nearest: with factor 2, 10 + 11 + 11 + 11 =
                // 43, and (43 + 2) / 4 = 11 where plain division gives 10.
                uint32_t sum = area / 2;
                for (uint32_t dx = 0; dx < factor; ++dx) sum += block[3 * dx + c];
                target[c] = uint8_t(sum / area);
            }
    }
    return out;
}

// Picks the strongest reduction that still covers the shown width. A frame 1280 wide gives 4 for
// 320 shown, 2 for 321 and 1 for 641; 0 shown gives 1.
uint32_t PreviewScale(uint32_t width, uint32_t shownWidth)
{
    for (uint32_t scale : {4u, 2u})
        if (shownWidth > 0 && width % scale == 0 && width / scale >= shownWidth) return scale;
    return 1;
}

std::string Base64(std::span<const uint8_t> bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // i + 2 is compared with the size, as size() - 2 would wrap for input under two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    // One byte left makes two digits and two signs of padding: 0x4D gives the digits 19 and 16, so
    // "TQ==".
    if (i + 1 == bytes.size()) {
        const uint32_t v = uint32_t(bytes[i]) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

std::string PreviewJson(const bayercam::LiveFrame& frame, const bayercam::LiveStatus& status)
{
    const FrameAnalysis a = AnalyseFrame(frame.data, frame.width);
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

// scale has to be at least 1, since it divides both sizes; above 1, Downscale throws unless it
// divides width and height evenly.
LivePreview MakeLivePreview(const bayercam::LiveFrame& frame, const bayercam::LiveStatus& status, uint32_t scale)
{
    // A quarter of the pixels draw the same histograms and means to the
    // page's precision, at a quarter of the cost.
    const FrameAnalysis a = AnalyseFrame(frame.data, frame.width, 2);
    LivePreview preview;
    const uint32_t width = frame.width / scale, height = frame.height / scale;
    preview.jpeg = [&] {
        const std::vector<uint8_t> jpeg =
            scale == 1 ? EncodeJpeg(frame.data, width, height, 80)
                       : EncodeJpeg(Downscale(frame.data, frame.width, frame.height, scale), width, height, 80);
        return std::string(jpeg.begin(), jpeg.end());
    }();
    const nlohmann::json meta = {
        {"frame", frame.sequence},
        {"pictureNumber", frame.pictureNumber},
        {"dropCount", frame.dropCount},
        {"width", frame.width},
        {"height", frame.height},
        {"jpegWidth", width},
        {"jpegHeight", height},
        {"delivered", status.delivered},
        {"fps", status.fps},
        {"means", {{"r", a.meanRed}, {"g", a.meanGreen}, {"b", a.meanBlue}, {"luma", a.meanLuma}}},
        {"histogram", {{"r", a.red}, {"g", a.green}, {"b", a.blue}, {"luma", a.luma}}},
    };
    preview.meta = meta.dump();
    return preview;
}

std::optional<PreviewFeed::Viewer> ParseLiveRequest(std::string_view text)
{
    if (text.size() > kMaxLiveRequest) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value, which is no object and so is
    // refused by the next test.
    const nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    if (!request.is_object() || request.size() != 2 || !request.contains("after") || !request.contains("width"))
        return std::nullopt;
    const nlohmann::json &after = request["after"], &width = request["width"];
    if (!after.is_number_unsigned() || !width.is_number_unsigned() || width.get<uint64_t>() > 65535)
        return std::nullopt;
    return PreviewFeed::Viewer{after.get<uint64_t>(), width.get<uint32_t>()};
}

// The thread starts inside the initialiser list, so thread_ has to be declared after every member
// Run uses.
PreviewFeed::PreviewFeed(bayercam::EmbeddedCamera& camera, std::chrono::milliseconds wait)
    : camera_(camera), wait_(wait), thread_([this] { Run(); })
{}

PreviewFeed::~PreviewFeed()
{
    Stop();
}

// Key of a message: 0 for the single text with the JPEG inside, meant for a viewer that gave no
// width, else the scale 1, 2 or 4.
uint32_t PreviewFeed::KindOf(const Viewer& viewer, uint32_t width)
{
    return viewer.shownWidth ? PreviewScale(width, *viewer.shownWidth) : 0;
}

void PreviewFeed::Wait(Viewer viewer, Reply reply)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A message at hand serves only while its frame is still the newest:
    // after a pause in viewing, or a format switch, it is out of date.
    std::shared_ptr<const bayercam::LiveFrame> newest = camera_.NewestFrame(viewer.after, std::chrono::milliseconds(0));
    std::shared_ptr<const PreviewMessage> ready;
    if (newest && newest->sequence == messagesSequence_) {
        auto found = messages_.find(KindOf(viewer, messagesWidth_));
        if (found != messages_.end()) ready = found->second;
    }
    if (stopping_ || ready) {
        lock.unlock();
        reply(stopping_ ? nullptr : std::move(ready));
        return;
    }
    // The deadline is tested only when Run passes over the list, so the null reply to a viewer
    // nothing came for may go out somewhat later.
    waiters_.push_back({viewer, std::chrono::steady_clock::now() + wait_, std::move(reply)});
    changed_.notify_one();
}

// May run twice, once by a caller and again from the destructor: by then the list is empty and the
// thread no longer joinable. It must not be called from a reply on the feed's own thread, which
// would then join itself.
void PreviewFeed::Stop()
{
    std::vector<Waiter> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Taken under the lock, so Run cannot answer these viewers as well.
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
    uint64_t tried = 0;  // the newest frame messages were made for (or failed to be)
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !waiters_.empty(); });
        if (stopping_) return;
        uint64_t oldest = UINT64_MAX;
        for (const Waiter& w : waiters_) oldest = std::min(oldest, w.viewer.after);
        lock.unlock();
        // The viewer furthest behind decides which frame is new enough; the maximum with tried
        // keeps the thread from encoding the same frame twice.
        std::shared_ptr<const bayercam::LiveFrame> frame = camera_.NewestFrame(std::max(oldest, tried), kLook);
        lock.lock();
        if (frame) {
            // Each kind of message the waiters want of this frame, built once.
            std::set<uint32_t> kinds;
            for (const Waiter& w : waiters_)
                if (w.viewer.after < frame->sequence) kinds.insert(KindOf(w.viewer, frame->width));
            lock.unlock();
            const bayercam::LiveStatus status = camera_.Status();
            std::map<uint32_t, std::shared_ptr<const PreviewMessage>> built;
            for (uint32_t kind : kinds) {
                try {
                    auto message = std::make_shared<PreviewMessage>();
                    message->sequence = frame->sequence;
                    if (kind == 0) {
                        message->text = PreviewJson(*frame, status);
                    } else {
                        LivePreview live = MakeLivePreview(*frame, status, kind);
                        message->text = std::move(live.meta);
                        message->jpeg = std::move(live.jpeg);
                    }
                    built[kind] = std::move(message);
                } catch (const std::exception&) {
                    // No message of this kind for this frame; its viewers wait on for the next.
                }
            }
            // Set even when the encoding failed, so the next look asks for a later frame instead
            // of failing on this one again and again.
            tried = frame->sequence;
            lock.lock();
            // Messages, sequence and width change together under the lock, since KindOf must use
            // the width these were built for. A viewer whose kind is not among them waits for the
            // next frame.
            messages_ = std::move(built);
            messagesSequence_ = frame->sequence;
            messagesWidth_ = frame->width;
        }
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::pair<Reply, std::shared_ptr<const PreviewMessage>>> answered;
        std::vector<Waiter> waiting;
        for (Waiter& w : waiters_) {
            std::shared_ptr<const PreviewMessage> message;
            // With messages of frame 7 at hand, a viewer that has 5 is served and one that has 7
            // waits on.
            if (w.viewer.after < messagesSequence_) {
                auto found = messages_.find(KindOf(w.viewer, messagesWidth_));
                if (found != messages_.end()) message = found->second;
            }
            if (message || w.deadline <= now)
                answered.emplace_back(std::move(w.reply), std::move(message));
            else
                waiting.push_back(std::move(w));
        }
        waiters_ = std::move(waiting);
        // Replies go out without the lock: one may call Wait again.
        lock.unlock();
        // Viewers of one kind get the same message object; a null one tells that the deadline
        // passed.
        for (auto& [reply, message] : answered) reply(std::move(message));
        lock.lock();
    }
}

}  // namespace tools
