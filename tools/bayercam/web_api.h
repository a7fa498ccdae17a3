// The API of `bayercam serve` as a plain function from a request to an
// answer, with no sockets: the page and a small JSON API over a running pin.
// Every request passes the guard first: it must name this server in Host
// (and Origin, when it has one), so that a page of another site cannot drive
// the camera through the user's browser; a request that changes anything is
// a POST with a JSON body of bounded size. Whatever the request, the answer
// is an answer: a failure is a JSON error with a message of ours.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/bayercam/embedded_camera.h"

namespace tools {

constexpr size_t kMaxRequestBody = 16 * 1024;

// Whether a Host header value names the server listening on bind:port:
// "localhost" or an address literal; for a loopback bind any loopback
// address, for a wildcard bind any address, else the bound one.
bool HostNamesServer(const std::string& host, const std::string& bind, int port);
bool IsLoopback(const std::string& address);
// "application/json", in any case, with or without parameters.
bool IsJsonMediaType(std::string_view contentType);

struct ApiRequest {
    std::string method;
    std::string target;                                        // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in any case
    std::string body;

    // The first header of that name (compared without case), or "".
    std::string Header(std::string_view name) const;
    size_t HeaderCount(std::string_view name) const;
};

struct ApiResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<const std::string> body;
    // A long poll for the preview of the first frame after this one; the
    // transport waits for it and answers with WebApi::PreviewAnswer.
    std::optional<uint64_t> previewAfter;
    // A live view: the transport takes the connection over as a WebSocket
    // that sends the preview of each frame the page asks for.
    bool live = false;
};

// {"error": message} with that status.
ApiResponse ErrorResponse(int status, const std::string& message) noexcept;

class WebApi {
public:
    // camera: its live view running. switchesScenes: whether the API
    // switches the camera's scenes (the simulated camera's; not a real one's).
    WebApi(bayercam::EmbeddedCamera& camera, std::string statePath, std::string bind, int port, bool switchesScenes);
    ~WebApi();  // Shutdown

    // Never throws: whatever a handler throws ends in a JSON error.
    ApiResponse Handle(const ApiRequest& request) noexcept;
    // Whether Handle answers this request without waiting on the camera, so
    // that it may run on the thread that serves every connection.
    static bool AnswersAtOnce(const ApiRequest& request);
    // The answer to a long poll: the message, or null when no frame came.
    ApiResponse PreviewAnswer(std::shared_ptr<const std::string> message) noexcept;
    // Ends a calibration in progress and a burst.
    void Shutdown();

private:
    ApiResponse Route(const ApiRequest& request);
    void CheckGuard(const ApiRequest& request) const;
    nlohmann::json SettingsJson();
    nlohmann::json ApplySettings(const nlohmann::json& body);
    nlohmann::json StatusJson();
    nlohmann::json FormatsJson();
    nlohmann::json SwitchFormat(const nlohmann::json& body);
    void CheckSwitchesScenes() const;  // throws 409 with a real camera
    nlohmann::json SceneJson() const;
    nlohmann::json SwitchScene(const nlohmann::json& body);
    nlohmann::json StartCalibration(const nlohmann::json& body);
    nlohmann::json CalibrationJson();
    nlohmann::json Burst(const nlohmann::json& body);
    ApiResponse Snapshot();
    void RunCalibration(std::string kind, std::string request);

    bayercam::EmbeddedCamera& camera_;
    const std::string statePath_;
    const std::string bind_;
    const int port_;
    const bool switchesScenes_;
    const std::string instance_;  // this run's id, in every status
    std::atomic<bool> stopping_ = false;
    std::vector<bayercam::FrameFormat> formats_;
    std::mutex burst_;  // one burst at a time

    // The calibration in progress or the last one; guarded by calibration_,
    // which a format switch holds so that none starts during it.
    std::mutex calibration_;
    nlohmann::json calibrationState_ = {{"state", "idle"}};
    std::thread calibrationThread_;
};

}  // namespace tools
