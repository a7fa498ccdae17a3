// The HTTP transport of `bayercam serve`: one thread serves every connection
// (Boost.Beast over Asio), so that slow or idle clients cost a socket and a
// little memory, never a thread. Each request must arrive whole within a
// deadline; its body is bounded on what is decoded; the requests that wait
// on the camera run on a few threads of their own, and the preview long
// polls and the live views (a connection taken over as a WebSocket) wait on
// the preview feed, not on a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tools/bayercam/preview.h"
#include "tools/bayercam/web_api.h"

namespace tools {

struct ServerLimits {
    size_t body = kMaxRequestBody;  // decoded bytes, whatever the transfer coding
    size_t head = 8 * 1024;
    // A whole request (head and body) must arrive within this from the
    // connection's start or its last answer; an idle connection closes then.
    std::chrono::milliseconds request{5000};
    std::chrono::milliseconds write{10000};  // an answer must leave within this
    // Past these, a new connection closes the oldest one that is waiting for
    // a request (of that client, or of all), else it is closed itself.
    size_t connectionsPerClient = 64;
    size_t connections = 512;
    size_t handlerThreads = 4;
};

class HttpServer {
public:
    // Listens on bind:port (port 0: a free one). Throws std::runtime_error
    // "port N is in use" or "cannot listen on ADDRESS:N: reason".
    HttpServer(const std::string& bind, int port, ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    int Port() const;

    // Serves on this thread until stopRequested() (asked every 50 ms) holds;
    // then closes every connection, stops the API's long work and waits for
    // the handlers.
    void Run(WebApi& api, PreviewFeed& preview, std::function<bool()> stopRequested);

    struct State;  // the sockets and the serving thread's books

private:
    std::unique_ptr<State> state_;
};

}  // namespace tools
