#include "tools/bayercam/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <array>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>

namespace tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string ResponseHead(const ApiResponse& response, size_t bodyBytes, bool keepAlive)
{
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(unsigned(response.status)))) +
                       "\r\nContent-Type: " + response.contentType +
                       "\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (!keepAlive) head += "Connection: close\r\n";
    return head + "\r\n";
}

}  // namespace

class Connection;

struct HttpServer::State {
    explicit State(ServerLimits l) : limits(l), acceptor(io), retry(io), watch(io) {}
    ServerLimits limits;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::steady_timer retry;  // accepting again after running out of descriptors
    asio::steady_timer watch;  // for the stop request
    std::optional<asio::thread_pool> handlers;
    WebApi* api = nullptr;
    PreviewFeed* preview = nullptr;
    // Every open connection, oldest first, and how many each client holds;
    // only the serving thread touches them.
    std::list<std::shared_ptr<Connection>> open;
    std::map<asio::ip::address, size_t> perClient;
    bool stopping = false;

    void Accept();
    void Admit(tcp::socket socket);
    bool CloseOldestWaiting(const asio::ip::address* client);
};

// One client connection: read a request whole within the deadline, answer
// it, again while the client keeps the connection.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::State& server, tcp::socket socket, asio::ip::address client)
        : server_(server), stream_(std::move(socket)), client_(std::move(client)), liveDeadline_(server.io)
    {}
    const asio::ip::address& Client() const { return client_; }
    bool WaitingForRequest() const { return waitingForRequest_; }
    void Start(std::list<std::shared_ptr<Connection>>::iterator self)
    {
        self_ = self;
        ReadRequest();
    }
    // Closes at once; pending operations end with operation_aborted.
    void Close()
    {
        if (closed_) return;
        closed_ = true;
        liveDeadline_.cancel();
        beast::tcp_stream& stream = live_ ? beast::get_lowest_layer(*live_) : stream_;
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
        if (--server_.perClient[client_] == 0) server_.perClient.erase(client_);
        std::shared_ptr<Connection> keep = std::move(*self_);  // lives until this returns
        server_.open.erase(self_);
    }

private:
    void ReadRequest()
    {
        waitingForRequest_ = true;
        parser_.emplace();
        parser_->header_limit(uint32_t(server_.limits.head));
        parser_->body_limit(server_.limits.body);
        stream_.expires_after(server_.limits.request);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
    }

    void OnHead(beast::error_code ec)
    {
        if (closed_) return;
        if (ec) return Failed(ec);
        const auto& head = parser_->get();
        // Nothing is inflated: a body is read as sent, and only so far.
        if (head.count(http::field::content_encoding) > 0 && head[http::field::content_encoding] != "identity")
            return Refuse(415, "the server takes no Content-Encoding: send the body as it is");
        if (parser_->is_done()) return Dispatch();
        if (beast::iequals(head[http::field::expect], "100-continue")) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(kContinue),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  if (self->closed_) return;
                                  if (ec) return self->Close();
                                  self->ReadBody();
                              });
            return;
        }
        ReadBody();
    }

    void ReadBody()
    {
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (self->closed_) return;
            if (ec) return self->Failed(ec);
            self->Dispatch();
        });
    }

    // A request that could not be read: answered when the client is owed
    // an answer, else the connection just closes (a deadline that passed
    // has closed the socket already).
    void Failed(beast::error_code ec)
    {
        if (ec == http::error::body_limit)
            return Refuse(413, "the body exceeds " + std::to_string(server_.limits.body) + " bytes");
        if (ec == http::error::header_limit)
            return Refuse(431, "the request head exceeds " + std::to_string(server_.limits.head) + " bytes");
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
            ec == asio::error::connection_reset || ec == http::error::partial_message || !parser_->got_some())
            return Close();
        Refuse(400, "malformed HTTP request");
    }

    void Dispatch()
    {
        waitingForRequest_ = false;
        stream_.expires_never();
        http::request<http::string_body> message = parser_->release();
        parser_.reset();
        keepAlive_ = message.keep_alive();
        headOnly_ = message.method() == http::verb::head;
        auto request = std::make_shared<ApiRequest>();
        request->method = std::string(message.method_string());
        request->target = std::string(message.target());
        for (const auto& field : message)
            request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request->body = std::move(message.body());
        if (websocket::is_upgrade(message)) upgrade_ = std::move(message);
        if (WebApi::AnswersAtOnce(*request)) return Answer(server_.api->Handle(*request));
        asio::post(*server_.handlers, [self = shared_from_this(), request] {
            ApiResponse response = self->server_.api->Handle(*request);
            asio::post(self->server_.io,
                       [self, response = std::move(response)]() mutable { self->Answer(std::move(response)); });
        });
    }

    void Answer(ApiResponse response)
    {
        if (closed_) return;
        if (response.previewAfter) {
            server_.preview->Wait({*response.previewAfter, std::nullopt}, [self = shared_from_this()](auto message) {
                asio::post(self->server_.io, [self, message = std::move(message)] {
                    self->Answer(self->server_.api->PreviewAnswer(
                        message ? std::shared_ptr<const std::string>(message, &message->text) : nullptr));
                });
            });
            return;
        }
        if (response.live) {
            if (upgrade_) return StartLive();
            response = ErrorResponse(426, "the live view needs a WebSocket handshake");
        }
        upgrade_.reset();
        Write(std::move(response), false);
    }

    // ------------------------------------------------------------ live view
    // The page asks for each frame it is ready to show ({"after": N,
    // "width": W}); the answer is the frame's meta as a text message and its
    // JPEG as a binary one. A page that asks again while a frame is on its
    // way gets one frame after it, for its latest request.
    void StartLive()
    {
        live_ = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream_));
        // Each frame is two messages, the JPEG's tail often a small segment:
        // held back for the figures' acknowledgement, it would wait for the
        // client's delayed ACK (tens of milliseconds) on every frame.
        beast::error_code ignored;
        beast::get_lowest_layer(*live_).socket().set_option(tcp::no_delay(true), ignored);
        // The handshake within the request deadline; a page that says nothing
        // (paused) answers the pings, one that answers nothing is closed.
        live_->set_option(websocket::stream_base::timeout{server_.limits.request, server_.limits.write, true});
        live_->read_message_max(kMaxLiveRequest);
        live_->async_accept(*upgrade_, [self = shared_from_this()](beast::error_code ec) {
            if (self->closed_) return;
            self->upgrade_.reset();
            if (ec) return self->Close();
            self->ReadLive();
        });
    }

    void ReadLive()
    {
        live_->async_read(liveIn_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (self->closed_) return;
            if (ec) return self->Close();
            const std::optional<PreviewFeed::Viewer> viewer =
                self->live_->got_text() ? ParseLiveRequest(beast::buffers_to_string(self->liveIn_.data()))
                                        : std::nullopt;
            self->liveIn_.clear();
            if (!viewer) return self->Close();
            self->nextViewer_ = *viewer;
            if (!self->liveBusy_) self->WaitForPreview();
            self->ReadLive();
        });
    }

    void WaitForPreview()
    {
        liveBusy_ = true;
        const PreviewFeed::Viewer viewer = *nextViewer_;
        nextViewer_.reset();
        server_.preview->Wait(viewer, [self = shared_from_this(), viewer](auto message) {
            asio::post(self->server_.io,
                       [self, viewer, message = std::move(message)] { self->SendPreview(viewer, message); });
        });
    }

    void SendPreview(const PreviewFeed::Viewer& viewer, std::shared_ptr<const PreviewMessage> message)
    {
        if (closed_) return;
        if (!message) {
            if (server_.stopping) return Close();
            // No frame within the feed's wait: wait on, unless the page asked anew.
            if (!nextViewer_) nextViewer_ = viewer;
            return WaitForPreview();
        }
        sent_ = std::move(message);
        liveDeadline_.expires_after(server_.limits.write);
        liveDeadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->closed_) self->Close();
        });
        live_->text(true);
        live_->async_write(asio::buffer(sent_->text), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (self->closed_) return;
            if (ec) return self->Close();
            self->live_->binary(true);
            self->live_->async_write(asio::buffer(self->sent_->jpeg), [self](beast::error_code ec, size_t) {
                if (self->closed_) return;
                if (ec) return self->Close();
                self->liveDeadline_.cancel();
                self->sent_.reset();
                self->liveBusy_ = false;
                if (self->nextViewer_) self->WaitForPreview();
            });
        });
    }

    // closeAfter: the rest of the request was not read; the connection then
    // takes in what the client still sends for a moment (without keeping
    // it), so that the client reads this answer before the close.
    void Write(ApiResponse response, bool closeAfter)
    {
        if (server_.stopping) keepAlive_ = false;
        if (closeAfter) keepAlive_ = false;
        body_ = response.body ? std::move(response.body) : std::make_shared<const std::string>();
        head_ = ResponseHead(response, body_->size(), keepAlive_);
        stream_.expires_after(server_.limits.write);
        // An answer to HEAD says the length of the body it leaves out.
        const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_),
                                                           asio::buffer(*body_, headOnly_ ? 0 : body_->size())};
        asio::async_write(stream_, buffers, [self = shared_from_this(), closeAfter](beast::error_code ec, size_t) {
            if (self->closed_) return;
            self->body_.reset();
            if (ec) return self->Close();
            if (closeAfter) return self->Drain();
            if (!self->keepAlive_) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return self->Close();
            }
            self->ReadRequest();
        });
    }

    void Refuse(int status, const std::string& message)
    {
        waitingForRequest_ = false;
        headOnly_ = false;
        Write(ErrorResponse(status, message), true);
    }

    void Drain()
    {
        constexpr size_t kDrainBytes = 1 << 20;
        if (drained_ == 0) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream_.expires_after(std::chrono::seconds(1));
        }
        if (drained_ >= kDrainBytes) return Close();
        stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (self->closed_) return;
            self->drained_ += n + 1;
            if (ec) return self->Close();
            self->Drain();
        });
    }

    HttpServer::State& server_;
    beast::tcp_stream stream_;
    const asio::ip::address client_;
    std::list<std::shared_ptr<Connection>>::iterator self_;
    beast::flat_buffer buffer_{2 * kMaxRequestBody};
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = true;
    bool headOnly_ = false;
    bool waitingForRequest_ = true;
    bool closed_ = false;
    std::string head_;
    std::shared_ptr<const std::string> body_;
    std::array<char, 4096> scratch_;
    size_t drained_ = 0;

    // The live view, once the connection became one.
    std::optional<http::request<http::string_body>> upgrade_;
    std::unique_ptr<websocket::stream<beast::tcp_stream>> live_;
    beast::flat_buffer liveIn_;
    std::optional<PreviewFeed::Viewer> nextViewer_;  // the page's latest request not yet waited for
    bool liveBusy_ = false;                          // a frame waited for or on its way
    std::shared_ptr<const PreviewMessage> sent_;
    asio::steady_timer liveDeadline_;  // for the frame on its way
};

void HttpServer::State::Accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
            // Out of descriptors: the oldest waiting connection gives one back.
            if (!CloseOldestWaiting(nullptr)) {
                retry.expires_after(std::chrono::milliseconds(100));
                retry.async_wait([this](beast::error_code) { Accept(); });
                return;
            }
        } else if (!ec) {
            Admit(std::move(socket));
        }
        Accept();
    });
}

void HttpServer::State::Admit(tcp::socket socket)
{
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    const asio::ip::address client = peer.address();
    if (perClient[client] >= limits.connectionsPerClient && !CloseOldestWaiting(&client)) return;
    if (open.size() >= limits.connections && !CloseOldestWaiting(nullptr)) return;
    auto connection = std::make_shared<Connection>(*this, std::move(socket), client);
    ++perClient[client];
    open.push_back(connection);
    connection->Start(std::prev(open.end()));
}

bool HttpServer::State::CloseOldestWaiting(const asio::ip::address* client)
{
    for (const std::shared_ptr<Connection>& c : open) {
        if (c->WaitingForRequest() && (!client || c->Client() == *client)) {
            c->Close();
            return true;
        }
    }
    return false;
}

HttpServer::HttpServer(const std::string& bind, int port, ServerLimits limits) : state_(std::make_unique<State>(limits))
{
    beast::error_code ec;
    const asio::ip::address address = asio::ip::make_address(bind, ec);
    if (ec) throw std::runtime_error("cannot listen on " + bind + ": not an address");
    const tcp::endpoint endpoint(address, uint16_t(port));
    tcp::acceptor& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // Only to take the port over from connections of an earlier run that
    // linger in TIME_WAIT; a port another socket listens on stays refused.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) throw std::runtime_error("port " + std::to_string(port) + " is in use");
    if (ec) throw std::runtime_error("cannot listen on " + bind + ":" + std::to_string(port) + ": " + ec.message());
}

HttpServer::~HttpServer() = default;

int HttpServer::Port() const
{
    return state_->acceptor.local_endpoint().port();
}

void HttpServer::Run(WebApi& api, PreviewFeed& preview, std::function<bool()> stopRequested)
{
    State& s = *state_;
    s.api = &api;
    s.preview = &preview;
    s.handlers.emplace(s.limits.handlerThreads);
    std::function<void()> watch = [&] {
        if (stopRequested()) {
            s.stopping = true;
            beast::error_code ignored;
            s.acceptor.close(ignored);
            s.retry.cancel();
            while (!s.open.empty()) s.open.front()->Close();
            s.io.stop();
            return;
        }
        s.watch.expires_after(std::chrono::milliseconds(50));
        s.watch.async_wait([&](beast::error_code) { watch(); });
    };
    watch();
    s.Accept();
    s.io.run();
    // The handlers still running end early (a burst, a calibration), then
    // the long polls; their answers go nowhere.
    api.Shutdown();
    s.handlers->join();
    preview.Stop();
}

}  // namespace tools
