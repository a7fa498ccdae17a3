#include "tools/bayercam/web_api.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "host/settings_table.h"
#include "tools/bayercam/commands.h"
#include "tools/bayercam/frame_writer.h"
#include "tools/bayercam/page_assets.h"
#include "tools/bayercam/session.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tools {

namespace {

// An answer other than 200, with its reason for the JSON error body.
struct ApiError {
    int status;
    std::string message;
};

void SendJson(httplib::Response& res, int status, const json& body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message)
{
    SendJson(res, status, {{"error", message}});
}

// Runs a handler, turning what it throws into a JSON error.
template <class F>
void Answer(httplib::Response& res, F&& handler)
{
    try {
        handler();
    } catch (const ApiError& e) {
        SendError(res, e.status, e.message);
    } catch (const UsageError& e) {
        SendError(res, 400, e.what());
    } catch (const std::exception& e) {
        SendError(res, 500, e.what());
    }
}

json ParseBody(const httplib::Request& req)
{
    json body;
    try {
        body = json::parse(req.body.empty() ? std::string("{}") : req.body);
    } catch (const json::parse_error& e) {
        throw ApiError{400, std::string("malformed JSON: ") + e.what()};
    }
    if (!body.is_object()) throw ApiError{400, "the body must be a JSON object"};
    return body;
}

uint32_t UnsignedMember(const json& body, const char* name, uint64_t max)
{
    if (!body.contains(name)) throw ApiError{400, std::string("missing \"") + name + "\""};
    const json& v = body[name];
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
        throw ApiError{400, std::string("\"") + name + "\" must be a whole number from 0 to " + std::to_string(max)};
    return uint32_t(v.get<uint64_t>());
}

std::optional<uint32_t> ReadValue(host::LiveStream& live, uint32_t id)
{
    return live.WithCamera([id](host::Camera& camera) { return ReadSetting(camera, id); });
}

std::string CameraDataHex(host::LiveStream& live)
{
    return live.WithCamera([](host::Camera& camera) { return tools::CameraDataHex(camera); });
}

json StoredFileJson(const StoredCalibration& file)
{
    return {{"file", file.path}, {"bytes", file.bytes}};
}

std::string Timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), "-%03lld", static_cast<long long>(ms));
    return text;
}

bool ParseAddress(const std::string& text, in6_addr* v6, in_addr* v4)
{
    std::string bare =
        text.size() > 2 && text.front() == '[' && text.back() == ']' ? text.substr(1, text.size() - 2) : text;
    return inet_pton(AF_INET, bare.c_str(), v4) == 1 || inet_pton(AF_INET6, bare.c_str(), v6) == 1;
}

}  // namespace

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
    const bool hasPort = colon != std::string::npos && host.find(']', colon) == std::string::npos;
    if ((hasPort ? host.substr(colon + 1) : std::string("80")) != std::to_string(port)) return false;
    const std::string name = hasPort ? host.substr(0, colon) : host;
    in_addr v4{};
    in6_addr v6{};
    // Names other than localhost are refused: a site that makes its own name
    // resolve to this machine still cannot talk to the server through it.
    if (name != "localhost" && !ParseAddress(name, &v6, &v4)) return false;
    if (IsLoopback(bind)) return IsLoopback(name);
    if (bind == "0.0.0.0" || bind == "::") return true;
    return name == bind || name == "[" + bind + "]";
}

WebApi::WebApi(host::LiveStream& live, host::StateFolder state, std::string bind, int port)
    : live_(live), state_(std::move(state)), bind_(std::move(bind)), port_(port)
{
    formats_ = live_.WithCamera([](host::Camera& camera) { return camera.Formats(); });
}

WebApi::~WebApi()
{
    Shutdown();
}

void WebApi::Shutdown()
{
    stopping_ = true;
    if (calibrationThread_.joinable()) calibrationThread_.join();
}

// ------------------------------------------------------------ settings
json WebApi::SettingsJson()
{
    json list = json::array();
    for (const host::SettingInfo& s : host::Settings()) {
        json value = nullptr;
        if (s.kind == host::SettingKind::Data16) {
            value = CameraDataHex(live_);
        } else if (s.kind != host::SettingKind::Unused) {
            if (auto v = ReadValue(live_, s.id)) value = *v;
        }
        json calibration = nullptr;
        for (const CalibrationRequest& k : kCalibrationRequests)
            if (k.requestId == s.id) calibration = k.name;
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
        if (!value.is_number_unsigned() || value.get<uint64_t>() > 0xFFFFFFFFu)
            throw ApiError{400, "value for " + name + " is not a 32-bit whole number"};
        settings.push_back(ParseSettingValue(name + "=" + std::to_string(value.get<uint64_t>())));
    }
    json results = json::array();
    for (const auto& [setting, value] : settings) {
        std::optional<uint32_t> readBack = live_.WithCamera([&](host::Camera& camera) {
            CheckStatus(camera.SetSetting(setting.id, value), std::string("setting ") + setting.name);
            return ReadSetting(camera, setting.id);
        });
        results.push_back(
            {{"name", setting.name}, {"written", value}, {"value", readBack ? json(*readBack) : json(nullptr)}});
    }
    return {{"settings", results}};
}

// ------------------------------------------------------------ stream and formats
json WebApi::StatusJson()
{
    const host::LiveStatus s = live_.Status();
    return {{"width", s.width},
            {"height", s.height},
            {"running", s.running},
            {"error", s.error},
            {"delivered", s.delivered},
            {"cancelled", s.cancelled},
            {"pictureNumber", s.pictureNumber},
            {"dropped", s.dropped},
            {"fps", s.fps}};
}

json WebApi::FormatsJson()
{
    const host::LiveStatus s = live_.Status();
    json list = json::array();
    for (const host::VideoFormat& f : formats_)
        list.push_back({{"width", f.width},
                        {"height", f.height},
                        {"imageBytes", f.imageBytes},
                        {"fps", f.avgTimePerFrame > 0 ? 1e7 / double(f.avgTimePerFrame) : 0.0}});
    return {{"formats", list}, {"current", {{"width", s.width}, {"height", s.height}}}};
}

json WebApi::SwitchFormat(const json& body)
{
    const uint32_t width = UnsignedMember(body, "width", 65535), height = UnsignedMember(body, "height", 65535);
    CheckPinSize(width, height);
    live_.SwitchFormat(width, height);
    return FormatsJson();
}

// ------------------------------------------------------------ calibrations
json WebApi::CalibrationJson()
{
    std::lock_guard<std::mutex> lock(calibration_);
    return {{"calibration", calibrationState_}};
}

json WebApi::StartCalibration(const json& body)
{
    if (!body.contains("kind") || !body["kind"].is_string()) throw ApiError{400, "missing \"kind\""};
    const std::string kind = body["kind"];
    const CalibrationRequest* found = FindCalibration(kind);
    if (!found)
        throw ApiError{400, "unknown calibration '" + kind + "' (flat-field, bad-pixels, white-balance, shading)"};
    std::lock_guard<std::mutex> lock(calibration_);
    if (calibrationState_["state"] == "running")
        throw ApiError{409, "the " + calibrationState_["kind"].get<std::string>() + " calibration is still running"};
    if (calibrationThread_.joinable()) calibrationThread_.join();
    calibrationState_ = {{"kind", kind}, {"state", "running"}, {"frames", 0}, {"message", "waiting for frames"}};
    calibrationThread_ = std::thread([this, kind, id = found->requestId] { RunCalibration(kind, id); });
    return {{"calibration", calibrationState_}};
}

// Arms the request and follows the frames until the driver clears it, plus
// one frame that shows the result, then reports as `bayercam calibrate` does.
void WebApi::RunCalibration(std::string kind, uint32_t requestId)
{
    auto update = [this](json changes) {
        std::lock_guard<std::mutex> lock(calibration_);
        calibrationState_.update(changes);
    };
    try {
        const size_t writesBefore = standin::FileWrites().size();
        const uint32_t width = live_.Status().width;
        const bool flatFieldOn = ReadValue(live_, 3).value_or(0) != 0;
        CheckStatus(live_.WithCamera([&](host::Camera& camera) { return camera.SetSetting(requestId, 1); }),
                    "starting the calibration");
        uint64_t last = live_.Status().delivered, frames = 0, framesAfterDone = 0;
        while (framesAfterDone < 2) {
            if (stopping_) throw std::runtime_error("the server is stopping");
            if (frames >= 60) throw std::runtime_error(kind + " calibration did not finish within 60 frames");
            std::shared_ptr<const host::LiveFrame> frame = live_.NextFrame(last, std::chrono::seconds(1));
            if (!frame) {
                const host::LiveStatus status = live_.Status();
                if (!status.running) throw std::runtime_error("the stream stopped: " + status.error);
                continue;
            }
            last = frame->sequence;
            ++frames;
            if (ReadValue(live_, requestId).value_or(1) == 0) ++framesAfterDone;
            update({{"frames", frames}, {"message", framesAfterDone ? "done, showing the result" : "running"}});
        }
        const std::string stem = "KSTX_" + CalibrationWidthName(width);
        json result;
        std::string message;
        if (kind == "flat-field") {
            result = StoredFileJson(CheckStoredCalibration("the flat-field gain map", stem + ".dat", writesBefore));
            message = "flat-field gain map written: " + result["file"].get<std::string>() + " (" +
                      std::to_string(result["bytes"].get<uintmax_t>()) + " bytes); turn it on with LightAVG=1";
        } else if (kind == "bad-pixels") {
            result = StoredFileJson(CheckStoredCalibration("the bad-pixel list", stem + ".bpt", writesBefore));
            result["pixels"] = result["bytes"].get<uintmax_t>() / 4;
            message = "bad pixels found: " + std::to_string(result["pixels"].get<uintmax_t>()) +
                      ", list written: " + result["file"].get<std::string>();
        } else if (kind == "white-balance") {
            for (auto [name, id] : {std::pair{"R_Gain", 8u}, {"G_Gain", 10u}, {"B_Gain", 9u}}) {
                auto v = ReadValue(live_, id);
                result[name] = v ? json(*v) : json(nullptr);
            }
            live_.StoreSettings();
            message = "white balance gains: R_Gain=" + result["R_Gain"].dump() + " G_Gain=" + result["G_Gain"].dump() +
                      " B_Gain=" + result["B_Gain"].dump() + " (stored)";
            if (flatFieldOn)
                result["warning"] =
                    "LightAVG is on, and the flat-field gain map was made under the old gains: it "
                    "will now add a colour cast; recalibrate the flat field";
        } else {
            message =
                "shading tables rebuilt from the current frame; they apply while ShadingCorrection=1 and are "
                "not stored (they last while the driver runs)";
        }
        update({{"state", "done"}, {"result", result}, {"message", message}});
    } catch (const std::exception& e) {
        update({{"state", "failed"}, {"message", e.what()}});
    }
}

// ------------------------------------------------------------ burst
json WebApi::Burst(const json& body)
{
    const uint32_t count = UnsignedMember(body, "count", 100);
    if (count == 0) throw ApiError{400, "\"count\" must be a whole number from 1 to 100"};
    std::unique_lock<std::mutex> lock(burst_, std::try_to_lock);
    if (!lock) throw ApiError{409, "a burst is already being captured"};
    const fs::path folder = fs::path(state_.path) / "captures";
    PrepareOutput(folder.string());
    const std::string pattern = (folder / ("burst-" + Timestamp() + "-###.png")).string();

    std::shared_ptr<const host::LiveFrame> first = live_.NextFrame(live_.Status().delivered, std::chrono::seconds(2));
    if (!first) throw ApiError{503, "no frame: " + live_.Status().error};
    FrameWriter writer(Encoding::Png, first->width, first->height, 2, 16);
    uint64_t skipped = 0;
    std::shared_ptr<const host::LiveFrame> frame = first;
    for (uint32_t n = 1;; ++n) {
        if (!writer.Write(FramePath(pattern, n, "png"), frame->data) || n == count || stopping_) break;
        std::shared_ptr<const host::LiveFrame> next = live_.NextFrame(frame->sequence, std::chrono::seconds(2));
        if (!next || next->width != first->width || next->height != first->height) break;
        skipped += next->sequence - frame->sequence - 1;
        frame = std::move(next);
    }
    const std::string error = writer.Finish();
    if (!error.empty()) throw std::runtime_error(error);
    const std::vector<std::string> files = writer.Written();
    if (files.size() != count)
        throw std::runtime_error("the burst ended after " + std::to_string(files.size()) + " of " +
                                 std::to_string(count) + " frames");
    return {{"files", files},
            {"skipped", skipped},
            {"width", first->width},
            {"height", first->height},
            {"pictureNumbers", {first->pictureNumber, frame->pictureNumber}}};
}

// ------------------------------------------------------------ routes
void WebApi::Mount(httplib::Server& server)
{
    server.set_payload_max_length(kMaxRequestBody);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host");
        if (!HostNamesServer(host, bind_, port_)) {
            SendError(res, 403, "refused: Host '" + host + "' is not this server");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
            SendError(res, 403,
                      "refused: requests from " + req.get_header_value("Origin") + " may not use this server");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A browser names a request that another site made; only the page itself may use the API.
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        if (!site.empty() && site != "same-origin" && site != "none") {
            SendError(res, 403, "refused: a " + site + " request");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" && req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            SendError(res, 415, "a POST takes a JSON body (Content-Type: application/json)");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        switch (res.status) {
        case 404:
            SendError(res, 404, "no such resource: " + req.method + " " + req.path);
            break;
        case 413:
            SendError(res, 413, "the body exceeds " + std::to_string(kMaxRequestBody) + " bytes");
            break;
        default:
            SendError(res, res.status, "request refused");
            break;
        }
    });

    auto get = [&server](const std::string& path, std::function<void(const httplib::Request&, httplib::Response&)> f) {
        server.Get(path,
                   [f](const httplib::Request& req, httplib::Response& res) { Answer(res, [&] { f(req, res); }); });
    };
    auto post = [&server](const std::string& path, std::function<json(const json&)> f) {
        server.Post(path, [f](const httplib::Request& req, httplib::Response& res) {
            Answer(res, [&] { SendJson(res, 200, f(ParseBody(req))); });
        });
    };

    for (const PageAsset& asset : PageAssets()) {
        const std::string path = asset.name == "index.html" ? "/" : "/" + asset.name;
        get(path, [&asset](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(asset.content, asset.type.c_str());
        });
    }
    get("/api/status", [this](const httplib::Request&, httplib::Response& res) { SendJson(res, 200, StatusJson()); });
    get("/api/settings",
        [this](const httplib::Request&, httplib::Response& res) { SendJson(res, 200, SettingsJson()); });
    get("/api/formats", [this](const httplib::Request&, httplib::Response& res) { SendJson(res, 200, FormatsJson()); });
    get("/api/calibration",
        [this](const httplib::Request&, httplib::Response& res) { SendJson(res, 200, CalibrationJson()); });
    // The newest frame after ?after=N (waiting up to a second for one): each
    // viewer asks at its own pace and skips the frames it was too slow for.
    get("/api/preview", [this](const httplib::Request& req, httplib::Response& res) {
        uint64_t after = 0;
        if (req.has_param("after")) {
            const std::string text = req.get_param_value("after");
            if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
                throw ApiError{400, "\"after\" must be a frame number"};
            after = std::stoull(text);
        }
        std::shared_ptr<const host::LiveFrame> frame = live_.NextFrame(after, std::chrono::seconds(1));
        if (!frame) {
            const host::LiveStatus status = live_.Status();
            throw ApiError{503, status.error.empty() ? "no new frame within 1 s" : status.error};
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(*preview_.For(frame, live_.Status()), "application/json");
    });
    get("/api/snapshot.png", [this](const httplib::Request&, httplib::Response& res) {
        std::shared_ptr<const host::LiveFrame> frame = live_.NextFrame(0, std::chrono::seconds(1));
        if (!frame) throw ApiError{503, "no frame yet"};
        const std::vector<uint8_t> png = EncodeFrame(Encoding::Png, frame->data, frame->width, frame->height);
        res.set_header("Content-Disposition",
                       "attachment; filename=\"snapshot-" + std::to_string(frame->pictureNumber) + ".png\"");
        res.set_content(std::string(png.begin(), png.end()), "image/png");
    });

    post("/api/settings", [this](const json& body) { return ApplySettings(body); });
    post("/api/format", [this](const json& body) { return SwitchFormat(body); });
    post("/api/store", [this](const json&) {
        live_.StoreSettings();
        return json{{"stored", true}};
    });
    post("/api/calibration", [this](const json& body) { return StartCalibration(body); });
    post("/api/burst", [this](const json& body) { return Burst(body); });
    for (const char* path : {"/api/format", "/api/store", "/api/burst"})
        server.Get(path, [](const httplib::Request&, httplib::Response& res) {
            SendError(res, 405, "use POST with a JSON body");
        });
}

}  // namespace tools
