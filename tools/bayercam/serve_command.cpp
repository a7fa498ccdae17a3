// serve: the driver kept running behind a page and a small HTTP API.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host/live_stream.h"
#include "tools/bayercam/commands.h"
#include "tools/bayercam/session.h"
#include "tools/bayercam/stop_signals.h"
#include "tools/bayercam/web_api.h"

namespace tools {

namespace {

// Enough for several viewers (each holds a worker while it waits for its
// next frame) beside the requests that change settings.
constexpr size_t kWorkers = 32;

}  // namespace

int RunServe(const GlobalOptions& global, const ServeCommand& cmd)
{
    auto [width, height] = ParseSize(cmd.format);
    CheckPinSize(width, height);
    if (cmd.port < 0 || cmd.port > 65535) throw UsageError("--port must be from 0 to 65535");
    if (!IsLoopback(cmd.bind))
        std::fprintf(stderr,
                     "bayercam: warning: listening on %s, not a loopback address: anyone who can reach it can drive "
                     "the camera\n",
                     cmd.bind.c_str());

    StopSignals signals;
    Session session(global, cmd.camera, "serve");

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(5);
    server.set_write_timeout(2);  // a stalled viewer gives its worker back
    const int port = cmd.port == 0                             ? server.bind_to_any_port(cmd.bind)
                     : server.bind_to_port(cmd.bind, cmd.port) ? cmd.port
                                                               : -1;
    if (port < 0) throw std::runtime_error("cannot listen on " + cmd.bind + ":" + std::to_string(cmd.port));

    host::LiveStream live(session.Camera(), width, height);
    WebApi api(live, host::StateFolder{global.statePath}, cmd.bind, port);
    api.Mount(server);

    const std::string address = cmd.bind.find(':') != std::string::npos ? "[" + cmd.bind + "]" : cmd.bind;
    std::printf("serving http://%s:%d/ (Ctrl-C stops and stores the settings)\n", address.c_str(), port);
    std::fflush(stdout);

    std::atomic<bool> listening = true;
    std::thread watcher([&] {
        while (listening && !signals.Received()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
    });
    const bool listened = server.listen_after_bind();
    listening = false;
    watcher.join();
    api.Shutdown();
    live.Stop();      // the driver stores the settings
    session.Close();  // throws when they could not be stored
    if (!listened && !signals.Received()) throw std::runtime_error("the server stopped listening");
    std::printf("stopped%s%s; settings stored\n", signals.Received() ? " by " : "",
                signals.Received() ? signals.ReceivedName().c_str() : "");
    return 0;
}

}  // namespace tools
