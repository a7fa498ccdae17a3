// The HTTP side of `bayercam serve`: the page and a small JSON API over a
// running pin. Every request passes the guard first: it must name this
// server in Host (and Origin, when it has one), so that a page of another
// site cannot drive the camera through the user's browser; a request that
// changes anything is a POST with a JSON body of bounded size.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/capture_graph.h"
#include "host/live_stream.h"
#include "tools/bayercam/preview.h"

namespace httplib {
class Server;
}

namespace tools {

constexpr size_t kMaxRequestBody = 16 * 1024;

// Whether a Host header value names the server listening on bind:port:
// "localhost" or an address literal; for a loopback bind any loopback
// address, for a wildcard bind any address, else the bound one.
bool HostNamesServer(const std::string& host, const std::string& bind, int port);
bool IsLoopback(const std::string& address);

class WebApi {
public:
    WebApi(host::LiveStream& live, host::StateFolder state, std::string bind, int port);
    ~WebApi();  // Shutdown
    void Mount(httplib::Server& server);
    // Ends a calibration in progress and any waiting request.
    void Shutdown();

private:
    nlohmann::json SettingsJson();
    nlohmann::json ApplySettings(const nlohmann::json& body);
    nlohmann::json StatusJson();
    nlohmann::json FormatsJson();
    nlohmann::json SwitchFormat(const nlohmann::json& body);
    nlohmann::json StartCalibration(const nlohmann::json& body);
    nlohmann::json CalibrationJson();
    nlohmann::json Burst(const nlohmann::json& body);
    void RunCalibration(std::string kind, uint32_t requestId);

    host::LiveStream& live_;
    const host::StateFolder state_;
    const std::string bind_;
    const int port_;
    std::atomic<bool> stopping_ = false;
    PreviewCache preview_;
    std::vector<host::VideoFormat> formats_;
    std::mutex burst_;  // one burst at a time

    // The calibration in progress or the last one; guarded by calibration_.
    std::mutex calibration_;
    nlohmann::json calibrationState_ = {{"state", "idle"}};
    std::thread calibrationThread_;
};

}  // namespace tools
