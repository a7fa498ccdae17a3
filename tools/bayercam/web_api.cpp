/*
 * Answers the web page's HTTP requests by driving the camera, with JSON, a PNG or a page asset as
 * the body. Handle calls Route, which checks the headers, picks the method for the path and lets
 * it throw; Handle turns what was thrown into an error answer. A calibration runs on a thread of
 * its own and reports through calibrationState_, guarded by the calibration_ mutex, which also
 * keeps format and scene switches out while it runs. Preview and live requests are only marked
 * here for the transport, which completes a preview through PreviewAnswer. Shutdown sets
 * stopping_, which the longer loops check, and joins the thread.
 */
#include "tools/bayercam/web_api.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <random>
#include <system_error>

#include "host/ascii_text.h"
#include "host/settings_table.h"
#include "tools/bayercam/commands.h"
#include "tools/bayercam/frame_writer.h"
#include "tools/bayercam/page_assets.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tools {

namespace {

// An answer other than 200, with its reason for the JSON error body.
struct ApiError {
    // The HTTP status that Handle passes on to ErrorResponse.
    int status;
    std::string message;
};

// Text from the request may hold any bytes: those that are not UTF-8 become
// U+FFFD rather than an encoder exception.
std::shared_ptr<const std::string> Dump(const json& value)
{
    return std::make_shared<const std::string>(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Sets neither status nor content type, so it relies on the defaults of ApiResponse for both.
ApiResponse JsonResponse(const json& body)
{
    ApiResponse response;
    response.body = Dump(body);
    return response;
}

// Decodes each character from its lead byte and checks the result. C3 A9 has length 2 and starts
// with point 3; the second byte makes it 3 << 6 | 0x29 = 0xE9, which is accepted.
bool IsUtf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        // Plain char may be signed; then a byte such as 0xC3 would be negative and pass the ASCII
        // test below.
        const unsigned char c = text[i];
        size_t length;
        uint32_t point;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, point = c & 0x07;
        } else {
            return false;
        }
        // A character cut off by the end of the text is refused before its missing bytes are read.
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = text[i + k];
            if ((next & 0xC0) != 0x80) return false;
            point = point << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and points past U+10FFFF.
        static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the 0x80 that two bytes must reach, and is refused as
        // overlong. ED A0 80 decodes to 0xD800, a surrogate.
        if (point < kSmallest[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

// Checks go from cheap to costly: size, then encoding, then syntax. The result is an object in
// every case, so callers may use contains and items without testing the type again.
json ParseBody(const std::string& text)
{
    if (text.size() > kMaxRequestBody)
        throw ApiError{413, "the body exceeds " + std::to_string(kMaxRequestBody) + " bytes"};
    if (!IsUtf8(text)) throw ApiError{400, "the body is not UTF-8 text"};
    json body;
    try {
        // An empty body counts as {}, so a POST that needs no members, such as /api/store, can be
        // sent without one.
        body = json::parse(text.empty() ? std::string("{}") : text);
    } catch (const json::out_of_range&) {
        throw ApiError{400, "a number in the body is out of range"};
    } catch (const json::exception&) {
        throw ApiError{400, "malformed JSON"};
    }
    if (!body.is_object()) throw ApiError{400, "the body must be a JSON object"};
    return body;
}

// The result is cast to 32 bits, so max must not exceed what 32 bits hold.
uint32_t UnsignedMember(const json& body, const char* name, uint64_t max)
{
    if (!body.contains(name)) throw ApiError{400, std::string("missing \"") + name + "\""};
    const json& v = body[name];
    // The parser marks only whole numbers without a sign as unsigned, so -1, 2.0 and "640" are
    // refused. The type is tested first because get would throw on a string.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
        throw ApiError{400, std::string("\"") + name + "\" must be a whole number from 0 to " + std::to_string(max)};
    return uint32_t(v.get<uint64_t>());
}

json StoredFileJson(const StoredCalibration& file)
{
    return {{"file", file.path}, {"bytes", file.bytes}};
}

// The files the driver wrote since the since-th write, as {file, bytes}.
json FilesWrittenSince(size_t since)
{
    json files = json::array();
    const std::vector<bayercam::DriverFileWrite> writes = bayercam::DriverFileWrites();
    // since is the length of this list at an earlier moment: with 3 entries then and 5 now,
    // entries 3 and 4 are looked at.
    for (size_t i = since; i < writes.size(); ++i) {
        if (!writes[i].stored) continue;
        std::error_code ec;
        const uintmax_t bytes = fs::file_size(writes[i].path, ec);
        // A file whose size cannot be read is still listed, with 0 bytes, instead of failing the
        // report.
        files.push_back({{"file", writes[i].path}, {"bytes", ec ? 0 : bytes}});
    }
    return files;
}

std::string Timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Only the part below a second is kept, and it is printed with three digits: 7 ms becomes
    // "-007". Names made within one second thus differ and still sort by time.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // The _r form fills the local struct; plain localtime shares one buffer between threads.
    localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "-%03lld", static_cast<long long>(ms));
    return text;
}

// Tells whether the text is an IPv4 or IPv6 address, the latter with or without brackets. Only the
// output that matches the address family is filled, IPv4 being tried first.
bool ParseAddress(const std::string& text, in6_addr* v6, in_addr* v4)
{
    std::string bare =
        text.size() > 2 && text.front() == '[' && text.back() == ']' ? text.substr(1, text.size() - 2) : text;
    return inet_pton(AF_INET, bare.c_str(), v4) == 1 || inet_pton(AF_INET6, bare.c_str(), v6) == 1;
}

// The value of name= in a query ("a=1&b=2"), when present.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name)
{
    // Takes one pair off the front in each round, and the first match wins. Values are returned as
    // they stand, without percent decoding.
    while (!query.empty()) {
        const size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        // The character after the name must be '=' or the end, so "after" does not match
        // "afterwards=1". A bare "after" yields an empty text, which the caller can tell from an
        // absent one.
        if (pair.size() >= name.size() && pair.substr(0, name.size()) == name &&
            (pair.size() == name.size() || pair[name.size()] == '='))
            return std::string(pair.substr(std::min(name.size() + 1, pair.size())));
        // Steps over the '&' as well; after the last pair there is none, and min stops at the end
        // of the query.
        query.remove_prefix(std::min(end + 1, query.size()));
    }
    return std::nullopt;
}

// Tells one run of the server from the next, so that a page sees a restart.
std::string NewInstanceId()
{
    std::random_device random;
    // Two 32-bit numbers of eight hex digits each, and the closing null.
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

// What a calibration needs to see, and whether a frame shows it: an evenly
// lit field for the flat field, the white balance and the shading, a dark
// one for the bad pixels.
struct SceneNeed {
    // The kind is matched against the request, scene is the wording for people, and simulatedScene
    // is the name that SwitchScene accepts. dark picks which of the two rules in JudgeScene
    // applies.
    const char* kind;
    const char* scene;
    bool dark;
    const char* simulatedScene;  // the simulated camera's scene that shows it
};
constexpr SceneNeed kSceneNeeds[] = {
    {"flat-field", "an evenly lit field (serve --scene flat)", false, "flat"},
    {"bad-pixels", "a dark field, the lens covered (serve --scene dark)", true, "dark"},
    {"white-balance", "an evenly lit grey or white field (serve --scene flat)", false, "flat"},
    {"shading", "an evenly lit field (serve --scene flat)", false, "flat"},
};

// The frames that may still show the scene before a switch once the switch
// is made: the one the camera is sending, the one the driver assembles, the
// one it processes and the four its ready ring holds. Frames are delivered in
// order, so every frame delivered after that many shows the new scene.
constexpr uint64_t kFramesHeldBeforeDelivery = 7;

// Returns a reference into the constant table, so it stays valid for the whole run.
const SceneNeed& NeedOf(const std::string& kind)
{
    for (const SceneNeed& need : kSceneNeeds)
        if (kind == need.kind) return need;
    throw ApiError{400, "unknown calibration '" + kind + "' (flat-field, bad-pixels, white-balance, shading)"};
}

// "" when the frame is the scene the calibration needs, else why not. The
// frame is judged on the luma of an 8 x 8 grid of cells: a dark field has
// every cell near black; an evenly lit one is neither dark nor clipped and
// its cells differ from their mean by little (lens falloff at the corners
// stays within that).
std::string JudgeScene(const SceneNeed& need, const bayercam::LiveFrame& frame)
{
    constexpr uint32_t kGrid = 8;
    std::array<double, kGrid * kGrid> cells{};
    // Rounded down, so a frame whose sides are not multiples of 8 leaves a few pixels at the right
    // and bottom out. Each side must be at least 8 pixels, or the cells have no size.
    const uint32_t cellWidth = frame.width / kGrid, cellHeight = frame.height / kGrid;
    // Every second pixel of every second row is enough for a mean and costs a quarter of the work.
    for (uint32_t y = 0; y < kGrid * cellHeight; y += 2)
        for (uint32_t x = 0; x < kGrid * cellWidth; x += 2) {
            // The data is three bytes a pixel, in the order blue, green, red, with no padding
            // between rows. The weights add up to 1, so the luma stays within 0 to 255.
            const uint8_t* p = frame.data.data() + 3 * (size_t(y) * frame.width + x);
            cells[(y / cellHeight) * kGrid + x / cellWidth] += 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
        }
    // The number of samples in a cell: 160 x 128 pixels give 80 x 64 = 5120.
    const double perCell = double(cellWidth / 2 + cellWidth % 2) * double(cellHeight / 2 + cellHeight % 2);
    double mean = 0, brightest = 0, spread = 0;
    for (double& c : cells) {
        c /= perCell;
        mean += c / cells.size();
        brightest = std::max(brightest, c);
    }
    // Needs a loop of its own, since the mean is complete only after the one above.
    for (double c : cells) spread = std::max(spread, std::abs(c - mean));
    char figures[96];
    std::snprintf(figures, sizeof figures, "(mean luma %.0f, brightest cell %.0f", mean, brightest);
    // The percentage is left out for a mean below 40, where it says little and could divide by
    // zero. With a mean of 40 or more it stays under 540%, so the text comes to some 63 characters
    // and fits the buffer, closing bracket included.
    if (mean >= 40)
        std::snprintf(figures + std::strlen(figures), sizeof figures - std::strlen(figures),
                      ", cells differ by up to %.0f%%", 100 * spread / mean);
    std::strcat(figures, ")");
    if (need.dark) return brightest <= 32 ? "" : std::string("the scene is not dark ") + figures;
    if (mean < 40) return std::string("the scene is too dark ") + figures;
    // This looks at the mean of a cell, so a few clipped pixels in a darker cell do not trip it.
    if (brightest > 240) return std::string("the scene is clipped ") + figures;
    // With a mean of 120 each cell may lie between 90 and 150.
    return spread <= 0.25 * mean ? "" : std::string("the scene is not evenly lit ") + figures;
}

// Both parts are views into the target and last only as long as its text does. Without a '?' the
// query is empty.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target)
{
    const size_t mark = target.find('?');
    if (mark == std::string_view::npos) return {target, {}};
    return {target.substr(0, mark), target.substr(mark + 1)};
}

}  // namespace

ApiResponse ErrorResponse(int status, const std::string& message) noexcept
{
    ApiResponse response;
    // Set before the try, so the status survives when the body cannot be built.
    response.status = status;
    try {
        response.body = Dump({{"error", message}});
    } catch (...) {
        // Out of memory: an answer that needs no allocation of its own.
        static const auto fallback = std::make_shared<const std::string>(R"({"error":"the server is out of memory"})");
        response.body = fallback;
    }
    return response;
}

// Returns the first match, and "" for an absent header as well as for an empty one. Where that
// difference matters, use HeaderCount.
std::string ApiRequest::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (host::EqualIgnoringCase(key, name)) return value;
    return "";
}

size_t ApiRequest::HeaderCount(std::string_view name) const
{
    return size_t(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return host::EqualIgnoringCase(h.first, name); }));
}

bool IsLoopback(const std::string& address)
{
    if (address == "localhost") return true;
    in_addr v4{};
    in6_addr v6{};
    std::string bare = address.size() > 2 && address.front() == '[' ? address.substr(1, address.size() - 2) : address;
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool HostNamesServer(const std::string& host, const std::string& bind, int port)
{
    // "name", "name:port", "[v6]" or "[v6]:port"; without a port a browser means 80.
    const size_t colon = host.rfind(':');
    // In "[::1]" the last colon lies inside the brackets, with a ']' after it, so it does not
    // start a port. In "[::1]:8080" no ']' follows the last colon.
    const bool hasPort = colon != std::string::npos && host.find(']', colon) == std::string::npos;
    if ((hasPort ? host.substr(colon + 1) : std::string("80")) != std::to_string(port)) return false;
    const std::string name = hasPort ? host.substr(0, colon) : host;
    in_addr v4{};
    in6_addr v6{};
    // Names other than localhost are refused: a site that makes its own name
    // resolve to this machine still cannot talk to the server through it.
    if (name != "localhost" && !ParseAddress(name, &v6, &v4)) return false;
    if (IsLoopback(bind)) return IsLoopback(name);
    // Bound to all interfaces, the server can be reached under each address of the machine, so any
    // address in numbers will do here.
    if (bind == "0.0.0.0" || bind == "::") return true;
    // Compared as text, once bare and once in the brackets that an IPv6 address has in a Host
    // header.
    return name == bind || name == "[" + bind + "]";
}

bool IsJsonMediaType(std::string_view contentType)
{
    // Cuts parameters off, so "application/json; charset=utf-8" passes. Without a ';' the whole
    // text is kept.
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    return host::EqualIgnoringCase(type, "application/json");
}

// Keeps a reference to the camera, which must outlive this object. The formats are read once here,
// through camera_, so that member must be declared before formats_.
WebApi::WebApi(bayercam::EmbeddedCamera& camera, std::string statePath, std::string bind, int port, bool switchesScenes)
    : camera_(camera),
      statePath_(std::move(statePath)),
      bind_(std::move(bind)),
      port_(port),
      switchesScenes_(switchesScenes),
      instance_(NewInstanceId()),
      formats_(camera_.Formats())
{}

// Destroying a std::thread that is still joinable ends the process, and the calibration thread
// uses this object's members, so it has to be finished first.
WebApi::~WebApi()
{
    Shutdown();
}

void WebApi::Shutdown()
{
    // Set before the lock is taken. StartCalibration tests it under the same lock, so it either
    // sees the stop or has already stored its thread for the move below.
    stopping_ = true;
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(calibration_);
        // Moved out under the lock but joined after it: the thread takes calibration_ for each
        // progress report, and joining with the lock held would wait forever. A second call finds
        // no thread and returns.
        finished = std::move(calibrationThread_);
    }
    if (finished.joinable()) finished.join();
}

ApiResponse WebApi::Handle(const ApiRequest& request) noexcept
{
    // The handlers go from special to general. std::system_error is a std::runtime_error, so it
    // must come first, or its own text would be sent out through the handler for our messages.
    try {
        return Route(request);
    } catch (const ApiError& e) {
        return ErrorResponse(e.status, e.message);
    } catch (const UsageError& e) {
        return ErrorResponse(400, e.what());
    } catch (const json::exception&) {
        return ErrorResponse(500, "the request could not be handled");
    } catch (const std::system_error&) {
        return ErrorResponse(500, "the server could not complete the request: a system call failed");
    } catch (const std::bad_alloc&) {
        return ErrorResponse(503, "the server is out of memory");
    } catch (const std::runtime_error& e) {
        // Ours: the stream's, the driver status checks' and the files' messages.
        return ErrorResponse(500, e.what());
    } catch (...) {
        return ErrorResponse(500, "the request could not be handled");
    }
}

// False for requests that may keep the calling thread waiting: POSTs, settings reads that go to
// the driver value by value, and a snapshot, which waits up to a second for a frame. Reading the
// calibration state needs the lock that StartCalibration holds while it waits for its frame.
bool WebApi::AnswersAtOnce(const ApiRequest& request)
{
    const std::string_view path = SplitTarget(request.target).first;
    return request.method != "POST" && path != "/api/settings" && path != "/api/snapshot.png" &&
           path != "/api/calibration";
}

// Completes a preview that Route only marked. A null message means that no frame came in time; the
// answer then names the cause: a stop first, then the stream's own error, else the plain timeout.
ApiResponse WebApi::PreviewAnswer(std::shared_ptr<const std::string> message) noexcept
{
    if (!message) {
        if (stopping_) return ErrorResponse(503, "the server is stopping");
        try {
            const bayercam::LiveStatus status = camera_.Status();
            return ErrorResponse(503, status.error.empty() ? "no new frame within 1 s" : status.error);
        } catch (...) {
            return ErrorResponse(503, "no new frame within 1 s");
        }
    }
    ApiResponse response;
    response.headers = {{"Cache-Control", "no-store"}};
    response.body = std::move(message);
    return response;
}

void WebApi::CheckGuard(const ApiRequest& request) const
{
    // Header returns the first match only, so a second Host would go unchecked.
    if (request.HeaderCount("Host") > 1) throw ApiError{400, "a request names its server in one Host header"};
    const std::string host = request.Header("Host");
    if (!HostNamesServer(host, bind_, port_)) throw ApiError{403, "refused: Host '" + host + "' is not this server"};
    // Counted, not read as text, so that an Origin that is present but empty is refused while an
    // absent one passes. Host was checked above, so it can serve as the expected origin.
    if (request.HeaderCount("Origin") > 0 && request.Header("Origin") != "http://" + host)
        throw ApiError{403, "refused: requests from " + request.Header("Origin") + " may not use this server"};
    // A browser names a request that another site made; only the page itself may use the API.
    const std::string site = request.Header("Sec-Fetch-Site");
    // "none" is what a browser sends when the user typed the address or opened a bookmark; clients
    // that are not browsers send no such header. That leaves "same-site" and "cross-site" to be
    // refused.
    if (!site.empty() && site != "same-origin" && site != "none")
        throw ApiError{403, "refused: a " + site + " request"};
    // An HTML form cannot send this content type, so a form on another page does not get through
    // to a POST route.
    if (request.method == "POST" && !IsJsonMediaType(request.Header("Content-Type")))
        throw ApiError{415, "a POST takes a JSON body (Content-Type: application/json)"};
}

// ------------------------------------------------------------ settings
json WebApi::SettingsJson()
{
    json list = json::array();
    for (const host::SettingInfo& s : host::Settings()) {
        // Stays null for an unused slot and for a setting that yields no value.
        json value = nullptr;
        if (s.kind == host::SettingKind::Data16) {
            value = CameraDataHex(camera_);
        } else if (s.kind != host::SettingKind::Unused) {
            if (auto v = camera_.Get(s.name)) value = *v;
        }
        json calibration = nullptr;
        // Marks a setting that is the trigger of a calibration with the calibration's name, so a
        // page can link the two. The other settings keep null.
        for (const CalibrationRequest& k : kCalibrationRequests)
            if (host::EqualIgnoringCase(k.request, s.name)) calibration = k.name;
        list.push_back({{"id", s.id},
                        {"name", s.name},
                        {"kind", host::KindName(s.kind)},
                        {"writable", host::Writable(s)},
                        {"minimum", s.minimum},
                        {"maximum", s.maximum},
                        {"default", s.defaultValue},
                        {"stored", s.stored},
                        {"description", s.description},
                        {"meanings", s.meanings},
                        {"calibration", calibration},
                        {"value", value}});
    }
    return {{"settings", list}};
}

// Every value is checked against the settings table before the first one is
// written, so a refused request changes nothing.
json WebApi::ApplySettings(const json& body)
{
    if (body.empty()) throw ApiError{400, "no setting given: send {\"NAME\": VALUE, ...}"};
    std::vector<std::pair<host::SettingInfo, uint32_t>> settings;
    for (const auto& [name, value] : body.items()) {
        // Read as 64 bits before the comparison; a 32-bit read would cut 4294967296 to 0 and let
        // it pass.
        if (!value.is_number_unsigned() || value.get<uint64_t>() > 0xFFFFFFFFu)
            throw ApiError{400, "value for " + name + " is not a 32-bit whole number"};
        // Goes through the same NAME=VALUE parser as the set command, so both apply the same
        // rules. Its UsageError becomes a 400 in Handle.
        settings.push_back(ParseSettingValue(name + "=" + std::to_string(value.get<uint64_t>())));
    }
    json results = json::array();
    for (const auto& written : settings) {
        const host::SettingInfo& setting = written.first;
        const uint32_t value = written.second;
        // Written one at a time, in the order of the names and not as sent, because the JSON
        // object sorts its keys. If a write throws, those before it stay in force.
        camera_.Set(setting.name, value);
        // Read back at once, since the driver may keep another value than the one written.
        const std::optional<uint32_t> readBack = camera_.Get(setting.name);
        results.push_back(
            {{"name", setting.name}, {"written", value}, {"value", readBack ? json(*readBack) : json(nullptr)}});
    }
    return {{"settings", results}};
}

// ------------------------------------------------------------ stream and formats
json WebApi::StatusJson()
{
    // One copy of the status feeds the stream figures, so they belong together.
    const bayercam::LiveStatus s = camera_.Status();
    return {{"width", s.width},
            {"height", s.height},
            {"running", s.running},
            {"error", s.error},
            {"delivered", s.delivered},
            {"cancelled", s.cancelled},
            {"pictureNumber", s.pictureNumber},
            {"dropped", s.dropped},
            // A stopped stream has no rate: the last one would claim frames that do not come.
            {"fps", s.running ? json(s.fps) : json(nullptr)},
            {"scene", switchesScenes_ ? json(camera_.SceneName()) : json(nullptr)},
            {"instance", instance_}};
}

json WebApi::FormatsJson()
{
    const bayercam::LiveStatus s = camera_.Status();
    json list = json::array();
    // An interval of 333333 comes out as 1e7 / 333333, about 30 fps, and one of 0 as 0 instead of
    // a division by zero.
    for (const bayercam::FrameFormat& f : formats_)
        list.push_back({{"width", f.width},
                        {"height", f.height},
                        {"imageBytes", f.imageBytes},
                        {"fps", f.frameInterval > 0 ? 1e7 / double(f.frameInterval) : 0.0}});
    return {{"formats", list}, {"current", {{"width", s.width}, {"height", s.height}}}};
}

json WebApi::SwitchFormat(const json& body)
{
    const uint32_t width = UnsignedMember(body, "width", 65535), height = UnsignedMember(body, "height", 65535);
    CheckPinSize(width, height);
    // A calibration names its file after the width it started at: a switch
    // under it would leave a file of the new size that it cannot report.
    std::lock_guard<std::mutex> lock(calibration_);
    if (calibrationState_["state"] == "running")
        throw ApiError{409, "the " + calibrationState_["kind"].get<std::string>() +
                                " calibration is running: switch the format once it is done"};
    // The lock is still held, so no calibration can start between the check and the switch.
    camera_.SwitchFormat(width, height);
    return FormatsJson();
}

// ------------------------------------------------------------ scene
void WebApi::CheckSwitchesScenes() const
{
    // SceneJson and SwitchScene call this first, so neither asks a real camera for its scene
    // names. StatusJson reports a null scene instead of failing.
    if (!switchesScenes_)
        throw ApiError{409, "the scene is what a real camera sees: only the simulated camera switches scenes"};
}

json WebApi::SceneJson() const
{
    CheckSwitchesScenes();
    json needs = json::object();
    // Maps each calibration to the scene that suits it, such as "bad-pixels" to "dark", in names
    // that a POST to this path accepts.
    for (const SceneNeed& need : kSceneNeeds) needs[need.kind] = need.simulatedScene;
    return {{"scene", camera_.SceneName()}, {"scenes", camera_.SceneNames()}, {"needs", needs}};
}

// Answers once a frame of the new scene has been delivered, with its numbers:
// every frame from it on shows the new scene.
json WebApi::SwitchScene(const json& body)
{
    CheckSwitchesScenes();
    if (!body.contains("scene") || !body["scene"].is_string()) throw ApiError{400, "missing \"scene\""};
    const std::string name = body["scene"];
    const std::vector<std::string> names = camera_.SceneNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        std::string known;
        for (const std::string& n : names) known += (known.empty() ? "" : ", ") + n;
        throw ApiError{400, "unknown scene '" + name + "' (" + known + ")"};
    }
    uint64_t switchedAt;
    {
        // A calibration judges and uses the frames of the scene it started on.
        std::lock_guard<std::mutex> lock(calibration_);
        if (calibrationState_["state"] == "running")
            throw ApiError{409, "the " + calibrationState_["kind"].get<std::string>() +
                                    " calibration is running: switch the scene once it is done"};
        camera_.SetScene(name);
        // Read after the switch: frames up to this number were delivered before it was complete
        // and may show the old scene.
        switchedAt = camera_.Status().delivered;
    }
    std::shared_ptr<const bayercam::LiveFrame> frame;
    // With 100 delivered at the switch, the loop goes on while last is 107 or less, so frame 108
    // or a later one ends it. The seven between may be old. The lock is free again here, so the
    // calibration state can be read during the wait.
    for (uint64_t last = switchedAt; last <= switchedAt + kFramesHeldBeforeDelivery;) {
        if (stopping_) throw ApiError{503, "the server is stopping"};
        // Two seconds for each frame, not for the whole wait. When none comes the scene stays
        // switched, which the message says.
        frame = camera_.NewestFrame(last, std::chrono::seconds(2));
        if (!frame)
            throw ApiError{503, "the scene is now " + name + ", but no frame shows it yet: " + camera_.Status().error};
        last = frame->sequence;
    }
    return {{"scene", name}, {"frame", frame->sequence}, {"pictureNumber", frame->pictureNumber}};
}

// ------------------------------------------------------------ calibrations
json WebApi::CalibrationJson()
{
    json needs = json::object();
    for (const SceneNeed& need : kSceneNeeds) needs[need.kind] = need.scene;
    std::lock_guard<std::mutex> lock(calibration_);
    return {{"calibration", calibrationState_}, {"scenes", needs}};
}

// A calibration on a scene that is not the one it needs would store what
// the scene made of it: it is refused with a warning (state "warned"),
// unless the request confirms it ("confirm": true).
json WebApi::StartCalibration(const json& body)
{
    if (!body.contains("kind") || !body["kind"].is_string()) throw ApiError{400, "missing \"kind\""};
    const std::string kind = body["kind"];
    // The kind must be in two tables: this one gives the scene it needs, FindCalibration the
    // setting that starts it.
    const SceneNeed& need = NeedOf(kind);
    const CalibrationRequest* found = FindCalibration(kind);
    if (!found) throw ApiError{400, "unknown calibration '" + kind + "'"};
    if (body.contains("confirm") && !body["confirm"].is_boolean())
        throw ApiError{400, "\"confirm\" must be true or false"};
    const bool confirmed = body.value("confirm", false);
    // Held to the end, through the wait for a frame as well, so two requests cannot both find that
    // nothing is running.
    std::lock_guard<std::mutex> lock(calibration_);
    if (stopping_) throw ApiError{503, "the server is stopping"};
    if (calibrationState_["state"] == "running")
        throw ApiError{409, "the " + calibrationState_["kind"].get<std::string>() + " calibration is still running"};
    if (!confirmed) {
        std::shared_ptr<const bayercam::LiveFrame> frame = camera_.NewestFrame(0, std::chrono::seconds(1));
        if (!frame) throw ApiError{503, "no frame to judge the scene by: " + camera_.Status().error};
        if (const std::string wrong = JudgeScene(need, *frame); !wrong.empty()) {
            // The warning is also kept as the state, so a later GET shows it. It is an ordinary
            // answer and not an error, and since the state is not "running" a new request may
            // follow at once.
            calibrationState_ = {{"kind", kind},
                                 {"state", "warned"},
                                 {"frames", 0},
                                 {"message", "not run: " + kind + " needs " + need.scene + ", and " + wrong +
                                                 "; nothing was stored. Run it anyway only if the scene is right."}};
            return {{"calibration", calibrationState_}};
        }
    }
    // Joining under the lock does not block here: the state is not "running", so the old thread
    // has made its last report and needs the lock no more.
    if (calibrationThread_.joinable()) calibrationThread_.join();
    // Set before the thread starts, and the thread's first report has to wait for this lock, so
    // "running" cannot overwrite newer progress.
    calibrationState_ = {{"kind", kind}, {"state", "running"}, {"frames", 0}, {"message", "waiting for frames"}};
    calibrationThread_ = std::thread([this, kind, request = found->request] { RunCalibration(kind, request); });
    return {{"calibration", calibrationState_}};
}

// Arms the request and follows the frames until the driver clears it, plus
// one frame that shows the result, then reports as `bayercam calibrate` does.
void WebApi::RunCalibration(std::string kind, std::string request)
{
    // Merges the given keys into the state and leaves others, such as "kind", as they are. The
    // lock is taken for each report only, so status requests get in between.
    auto update = [this](json changes) {
        std::lock_guard<std::mutex> lock(calibration_);
        calibrationState_.update(changes);
    };
    // Counted before the request is armed, so that a file written by this run is told from older
    // ones.
    const size_t writesBefore = bayercam::DriverFileWrites().size();
    try {
        // Taken once at the start for the file name below; SwitchFormat refuses to change it while
        // the state is "running".
        const uint32_t width = camera_.Status().width;
        const bool flatFieldOn = camera_.Get("LightAVG").value_or(0) != 0;
        const char* const gains[] = {"R_Gain", "G_Gain", "B_Gain"};
        std::vector<std::optional<uint32_t>> gainsBefore;
        for (const char* gain : gains) gainsBefore.push_back(camera_.Get(gain));
        camera_.Set(request, 1);
        // Counts from the frames delivered after arming, so an older frame is not taken as
        // progress.
        uint64_t last = camera_.Status().delivered, frames = 0, framesAfterDone = 0;
        // If the request reads 0 at frame 5, that frame counts as the first and frame 6 as the
        // second, which ends the loop.
        while (framesAfterDone < 2) {
            if (stopping_) throw std::runtime_error("the server is stopping");
            if (frames >= 60) throw std::runtime_error(kind + " calibration did not finish within 60 frames");
            std::shared_ptr<const bayercam::LiveFrame> frame = camera_.NewestFrame(last, std::chrono::seconds(1));
            if (!frame) {
                const bayercam::LiveStatus status = camera_.Status();
                // A second without a frame is no failure while the stream runs. Such waits do not
                // count towards the 60 frames.
                if (!status.running) throw std::runtime_error("the stream stopped: " + status.error);
                continue;
            }
            last = frame->sequence;
            ++frames;
            // A request that cannot be read counts as still pending, so a missing value does not
            // end the run early.
            if (camera_.Get(request).value_or(1) == 0) ++framesAfterDone;
            update({{"frames", frames}, {"message", framesAfterDone ? "done, showing the result" : "running"}});
        }
        const std::string stem = "KSTX_" + CalibrationWidthName(width);
        json result;
        std::string message;
        if (kind == "flat-field") {
            // writesBefore lets the check tell this run's file from an earlier one of the same
            // name.
            result = StoredFileJson(CheckStoredCalibration("the flat-field gain map", stem + ".dat", writesBefore));
            message = "flat-field gain map written: " + result["file"].get<std::string>() + " (" +
                      std::to_string(result["bytes"].get<uintmax_t>()) + " bytes); turn it on with LightAVG=1";
        } else if (kind == "bad-pixels") {
            result = StoredFileJson(CheckStoredCalibration("the bad-pixel list", stem + ".bpt", writesBefore));
            // Four bytes in the list for each pixel: 48 bytes mean 12 bad pixels.
            result["pixels"] = result["bytes"].get<uintmax_t>() / 4;
            message = "bad pixels found: " + std::to_string(result["pixels"].get<uintmax_t>()) +
                      ", list written: " + result["file"].get<std::string>();
        } else if (kind == "white-balance") {
            bool computed = true;
            // All three gains are read even after one is missing; a single missing one is enough
            // to make the balance fail.
            for (const char* gain : gains) {
                auto v = camera_.Get(gain);
                computed = computed && v.has_value();
                result[gain] = v ? json(*v) : json(nullptr);
            }
            if (!computed) {
                // The driver found nothing to balance on (a dark frame): the
                // gains go back to what they were and nothing is stored.
                for (size_t i = 0; i < std::size(gains); ++i)
                    if (gainsBefore[i]) camera_.Set(gains[i], *gainsBefore[i]);
                throw std::runtime_error(
                    "the white balance could not compute gains from this scene (it needs an evenly lit grey field); "
                    "the gains are as they were and nothing was stored");
            }
            // Reached only with all three gains present, so an incomplete balance is not saved.
            camera_.StoreLiveSettings();
            message = "white balance gains: R_Gain=" + result["R_Gain"].dump() + " G_Gain=" + result["G_Gain"].dump() +
                      " B_Gain=" + result["B_Gain"].dump() + " (stored)";
            if (flatFieldOn)
                result["warning"] =
                    "LightAVG is on, and the flat-field gain map was made under the old gains: it "
                    "will now add a colour cast; recalibrate the flat field";
        } else {
            // Shading is the one kind left, as NeedOf refused unknown ones. It writes no file, so
            // result stays null.
            message =
                "shading tables rebuilt from the current frame; they apply while ShadingCorrection=1 and are "
                "not stored (they last while the driver runs)";
        }
        // The last report of the run: once the state is "done", a new calibration or a switch is
        // let in.
        update({{"state", "done"}, {"result", result}, {"message", message}});
    } catch (const std::exception& e) {
        json changes = {{"state", "failed"}, {"message", e.what()}};
        // The driver may have written a file before the run failed: say so.
        if (json written = FilesWrittenSince(writesBefore); !written.empty()) {
            std::string files;
            for (const json& f : written)
                files += (files.empty() ? "" : ", ") + f["file"].get<std::string>() + " (" +
                         std::to_string(f["bytes"].get<uintmax_t>()) + " bytes)";
            // Replaces the plain message set above, so that the reason and the files left behind
            // are read together.
            changes["message"] = std::string(e.what()) + "; the driver wrote " + files;
            changes["result"] = {{"written", written}};
        }
        update(changes);
    }
}

// ------------------------------------------------------------ burst
json WebApi::Burst(const json& body)
{
    // A missing count becomes a null value, which fails the test below and gets the same message
    // as a wrong one.
    const json& asked = body.contains("count") ? body["count"] : json();
    if (!asked.is_number_unsigned() || asked.get<uint64_t>() < 1 || asked.get<uint64_t>() > 100)
        throw ApiError{400, "\"count\" must be a whole number from 1 to 100"};
    const uint32_t count = asked.get<uint32_t>();
    // A second burst is refused at once instead of queueing behind one that may take a while.
    std::unique_lock<std::mutex> lock(burst_, std::try_to_lock);
    if (!lock) throw ApiError{409, "a burst is already being captured"};
    const fs::path folder = fs::path(statePath_) / "captures";
    PrepareOutput(folder.string());
    const std::string pattern = (folder / ("burst-" + Timestamp() + "-###.png")).string();

    // Waits for a frame newer than those already delivered, so the burst starts after the request
    // and not with a picture from before it.
    std::shared_ptr<const bayercam::LiveFrame> first =
        camera_.NewestFrame(camera_.Status().delivered, std::chrono::seconds(2));
    if (!first) throw ApiError{503, "no frame: " + camera_.Status().error};
    FrameWriter writer(Encoding::Png, first->width, first->height, 2, 16);
    uint64_t skipped = 0;
    std::shared_ptr<const bayercam::LiveFrame> frame = first;
    for (uint32_t n = 1;; ++n) {
        // Ends after the last frame asked for, on a failed write, or on a stop. The frame in hand
        // is offered to the writer before the stop is looked at.
        if (!writer.Write(FramePath(pattern, n, "png"), frame->data) || n == count || stopping_) break;
        std::shared_ptr<const bayercam::LiveFrame> next = camera_.NewestFrame(frame->sequence, std::chrono::seconds(2));
        // The writer was set up for the size of the first frame, and a format switch is not held
        // off during a burst, so a frame of another size ends it.
        if (!next || next->width != first->width || next->height != first->height) break;
        // After frame 10 comes frame 13: 13 - 10 - 1 = 2 were missed.
        skipped += next->sequence - frame->sequence - 1;
        frame = std::move(next);
    }
    // Finish comes before the list of files is read, and its error goes ahead of the count check
    // below, which would only report the consequence.
    const std::string error = writer.Finish();
    if (!error.empty()) throw std::runtime_error(error);
    const std::vector<std::string> files = writer.Written();
    // A short burst is an error, but the files already written stay in the folder.
    if (files.size() != count)
        throw std::runtime_error("the burst ended after " + std::to_string(files.size()) + " of " +
                                 std::to_string(count) + " frames");
    return {{"files", files},
            {"skipped", skipped},
            {"width", first->width},
            {"height", first->height},
            {"pictureNumbers", {first->pictureNumber, frame->pictureNumber}}};
}

ApiResponse WebApi::Snapshot()
{
    // Asking for a frame after 0 takes the newest one there is and waits only when none has come
    // yet.
    std::shared_ptr<const bayercam::LiveFrame> frame = camera_.NewestFrame(0, std::chrono::seconds(1));
    if (!frame) throw ApiError{503, "no frame yet"};
    const std::vector<uint8_t> png = EncodeFrame(Encoding::Png, frame->data, frame->width, frame->height);
    ApiResponse response;
    response.contentType = "image/png";
    response.headers = {
        {"Content-Disposition", "attachment; filename=\"snapshot-" + std::to_string(frame->pictureNumber) + ".png\""}};
    response.body = std::make_shared<const std::string>(png.begin(), png.end());
    return response;
}

// ------------------------------------------------------------ routes
ApiResponse WebApi::Route(const ApiRequest& request)
{
    // Comes before everything else, so page assets, previews and the live view pass the same
    // header checks as the rest.
    CheckGuard(request);
    if (request.target.empty() || request.target.front() != '/')
        throw ApiError{400, "the request names no path on this server"};
    // Both are views into request.target, which has to stay unchanged while the routes are tried.
    const auto [path, query] = SplitTarget(request.target);
    const bool get = request.method == "GET", post = request.method == "POST";

    for (const PageAsset& asset : PageAssets()) {
        // The index page answers to "/" only; "/index.html" matches no asset and ends as a 404.
        if (path != (asset.name == "index.html" ? "/" : "/" + asset.name)) continue;
        if (!get) throw ApiError{405, "use GET"};
        ApiResponse response;
        response.contentType = asset.type;
        response.headers = {{"Cache-Control", "no-store"}};
        response.body = std::make_shared<const std::string>(asset.content);
        return response;
    }
    if (path == "/api/preview" && get) {
        // The newest frame after ?after=N, waiting up to a second for one:
        // each viewer asks at its own pace and skips what it was too slow for.
        ApiResponse response;
        // Setting this marks the answer as a preview still to be completed. Nothing waits here,
        // which is why AnswersAtOnce may count the request as quick.
        response.previewAfter = 0;
        if (const std::optional<std::string> text = QueryValue(query, "after")) {
            // At most 19 digits: the largest such number is below 2 to the power 64, so stoull
            // cannot overflow. The check for digits keeps out signs and blanks, which stoull would
            // accept.
            if (text->empty() || text->size() > 19 || text->find_first_not_of("0123456789") != std::string::npos)
                throw ApiError{400, "\"after\" must be a frame number"};
            response.previewAfter = std::stoull(*text);
        }
        return response;
    }
    if (path == "/api/live" && get) {
        // The live view: the transport makes the connection a WebSocket.
        if (!host::EqualIgnoringCase(request.Header("Upgrade"), "websocket"))
            throw ApiError{426, "the live view is a WebSocket: open it with new WebSocket(...)"};
        ApiResponse response;
        response.live = true;
        return response;
    }
    if (get) {
        if (path == "/api/status") return JsonResponse(StatusJson());
        if (path == "/api/settings") return JsonResponse(SettingsJson());
        if (path == "/api/formats") return JsonResponse(FormatsJson());
        if (path == "/api/calibration") return JsonResponse(CalibrationJson());
        if (path == "/api/scene") return JsonResponse(SceneJson());
        if (path == "/api/snapshot.png") return Snapshot();
    }
    if (post) {
        if (path == "/api/settings") return JsonResponse(ApplySettings(ParseBody(request.body)));
        if (path == "/api/format") return JsonResponse(SwitchFormat(ParseBody(request.body)));
        if (path == "/api/calibration") return JsonResponse(StartCalibration(ParseBody(request.body)));
        if (path == "/api/scene") return JsonResponse(SwitchScene(ParseBody(request.body)));
        if (path == "/api/burst") return JsonResponse(Burst(ParseBody(request.body)));
        if (path == "/api/store") {
            // The content is not used; the call is there to refuse a body that is too long or
            // malformed.
            ParseBody(request.body);
            camera_.StoreLiveSettings();
            return JsonResponse({{"stored", true}});
        }
    }
    // Only requests that no route answered get here. A known path with the wrong method gives 405,
    // anything else 404. Settings, calibration and scene take POST too, but those requests have
    // returned above.
    for (const char* known : {"/api/status", "/api/settings", "/api/formats", "/api/calibration", "/api/scene",
                              "/api/snapshot.png", "/api/preview", "/api/live"})
        if (path == known && !get) throw ApiError{405, "use GET"};
    for (const char* known : {"/api/format", "/api/store", "/api/burst"})
        if (path == known && !post) throw ApiError{405, "use POST with a JSON body"};
    throw ApiError{404, "no such resource: " + request.method + " " + std::string(path)};
}

}  // namespace tools
