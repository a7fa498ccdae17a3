// serve: the driver kept running behind a page and a small HTTP API.
#include <arpa/inet.h>

#include <cstdio>

#include "tools/bayercam/commands.h"
#include "tools/bayercam/embedded_camera.h"
#include "tools/bayercam/http_server.h"
#include "tools/bayercam/preview.h"
#include "tools/bayercam/stop_signals.h"
#include "tools/bayercam/web_api.h"

namespace tools {

namespace {

// An address literal only: a host name may resolve to any address, and to
// another one tomorrow.
void CheckBindAddress(const std::string& bind)
{
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, bind.c_str(), address) != 1 && inet_pton(AF_INET6, bind.c_str(), address) != 1)
        throw UsageError("--bind takes an IP address such as 127.0.0.1 or ::1, not a host name: '" + bind + "'");
}

// The driver loads a stored Gamma but keeps the identity tone curve until
// Gamma is written: written once here, as an application does at start, so
// that the picture has the curve the page shows.
void WriteStoredGamma(bayercam::EmbeddedCamera& camera)
{
    if (const std::optional<uint32_t> stored = camera.Get("Gamma")) camera.Set("Gamma", *stored);
}

}  // namespace

int RunServe(const GlobalOptions& global, const ServeCommand& cmd)
{
    auto [width, height] = ParseSize(cmd.format);
    CheckPinSize(width, height);
    CheckBindAddress(cmd.bind);
    if (!IsLoopback(cmd.bind))
        std::fprintf(stderr,
                     "bayercam: warning: listening on %s, not a loopback address: anyone who can reach it can drive "
                     "the camera\n",
                     cmd.bind.c_str());

    StopSignals signals;
    // Listening first: a port in use is known before the camera comes up.
    HttpServer server(cmd.bind, cmd.port);
    std::unique_ptr<bayercam::EmbeddedCamera> camera = OpenCamera(global, cmd.camera, "serve");
    camera->StartLive(width, height);
    WriteStoredGamma(*camera);
    WebApi api(*camera, global.statePath, cmd.bind, server.Port(), !camera->SceneNames().empty());
    PreviewFeed preview(*camera);

    const std::string address = cmd.bind.find(':') != std::string::npos ? "[" + cmd.bind + "]" : cmd.bind;
    std::printf("serving http://%s:%d/ (Ctrl-C stops and stores the settings)\n", address.c_str(), server.Port());
    std::fflush(stdout);

    server.Run(api, preview, [&] { return signals.Received() != 0; });
    api.Shutdown();
    preview.Stop();
    camera->Close();  // stops the pin: the driver stores the settings; throws when they could not be stored
    std::printf("stopped by %s; settings stored\n", signals.ReceivedName().c_str());
    return 0;
}

}  // namespace tools
