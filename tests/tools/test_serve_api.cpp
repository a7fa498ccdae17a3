// End-to-end tests of `bayercam serve`: a real server on an ephemeral
// loopback port, driven over HTTP as the page and other clients drive it.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/tools/cli_fixture.h"

namespace {

using namespace cli_test;
using nlohmann::json;

// Serves two ends: the type Post() declares for its bodies, and the exact Content-Type the refusal
// cases below expect of the server's error answers.
constexpr const char* kJson = "application/json";

// Fixture that owns at most one server at a time. A positive server_.pid means it runs, and a
// nonzero port_ means its address is known; StartServer() sets both and StopServer() clears both,
// so a test may stop and start again to see what survived in the stored state. The request helpers
// build their URLs from port_, so they need a started server.
class Serve : public BayercamCli {
protected:
    // Covers a test that returned early through a failed ASSERT, or that simply never stopped its
    // server. The server has to end before the base fixture tears down, or it would outlive its
    // test.
    void TearDown() override
    {
        if (server_.pid > 0) StopServer();
        BayercamCli::TearDown();
    }

    // Starts serve on a free loopback port and waits (bounded) for its address.
    void StartServer(std::vector<std::string> args = {})
    {
        // The fixture's own arguments go in front, so whatever a test passes comes later on the
        // command line. Port 0 lets the system pick a free port, which is why the real number must
        // be read back from the server's output below.
        args.insert(args.begin(), {"serve", "--port", "0", "--camera", "noise=0"});
        server_ = Start(args);
        const std::string prefix = "serving http://127.0.0.1:";
        // A thousand rounds of 10 ms give the server at least ten seconds to announce itself. The
        // loop runs only while port_ is 0, so a restart depends on StopServer() having reset it;
        // otherwise the old port would be kept.
        for (int i = 0; i < 1000 && port_ == 0; ++i) {
            std::string out = ReadText(server_.out);
            if (size_t at = out.find(prefix); at != std::string::npos && out.find('\n', at) != std::string::npos)
                port_ = std::stoi(out.substr(at + prefix.size()));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(port_, 0) << ReadText(server_.err);
    }
    // SIGTERM, as Ctrl-C would; the server's exit.
    ToolRun StopServer()
    {
        // Needs a running server: with a pid of -1, kill() would signal every process this user
        // may signal. TearDown() therefore checks the pid before it calls here.
        kill(server_.pid, SIGTERM);
        ToolRun r = Wait(server_);
        // Marks the server as gone, so that TearDown() does not signal a pid that was already
        // waited for, and the zero port makes the next StartServer() look for a new address.
        server_.pid = -1;
        port_ = 0;
        return r;
    }

    // A new client for each call, so requests share no connection and a closed one never affects
    // the next. It reads nothing but port_, which lets several threads call it while the server
    // stays up.
    httplib::Client Client()
    {
        httplib::Client c("127.0.0.1", port_);
        // Bounds a request to a server that hangs, yet leaves ample room for the preview route,
        // which itself may wait a second for a frame.
        c.set_read_timeout(std::chrono::seconds(30));
        return c;
    }
    // Checks the status and returns the parsed body, whether that is a result or an error object,
    // so a test can look at the message of an expected refusal. Without any answer it records a
    // failure and returns null. A body that is not JSON throws from parse, which also fails the
    // test.
    json Get(const std::string& path, int expectedStatus = 200)
    {
        auto r = Client().Get(path);
        EXPECT_TRUE(r) << path;
        // EXPECT_TRUE does not leave the function, so the missing result has to be caught before
        // it is dereferenced.
        if (!r) return {};
        EXPECT_EQ(r->status, expectedStatus) << path << ": " << r->body;
        return json::parse(r->body);
    }
    // The same contract as Get(). The body goes through dump(), which throws on strings that are
    // not UTF-8, so requests with such bytes are built by hand and sent with Exchange().
    json Post(const std::string& path, const json& body, int expectedStatus = 200)
    {
        auto r = Client().Post(path, body.dump(), kJson);
        EXPECT_TRUE(r) << path;
        if (!r) return {};
        EXPECT_EQ(r->status, expectedStatus) << path << " " << body.dump() << ": " << r->body;
        return json::parse(r->body);
    }
    // The calibration's state once it stopped running (or after 15 s).
    json CalibrationWhenEnded()
    {
        // Returns the last state seen, whatever it is: "done", "failed" or "warned" end the wait,
        // and after the 300 rounds it may still be "running". Callers compare the state, so a
        // calibration that never ends fails there with its JSON printed.
        json c;
        for (int i = 0; i < 300; ++i) {
            c = Get("/api/calibration")["calibration"];
            if (c["state"] != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return c;
    }
    json Setting(const std::string& name)
    {
        // The array is copied into a variable before the loop. Iterating over the expression
        // directly would, before C++23, walk a reference into the temporary that Get() returned,
        // after that temporary was destroyed.
        const json settings = Get("/api/settings")["settings"];
        for (const json& s : settings)
            if (s["name"] == name) return s["value"];
        // The null returned with this failure equals no number, so the caller's comparison fails
        // as well instead of passing by accident.
        ADD_FAILURE() << "no setting " << name;
        return nullptr;
    }
    // The newest frame after `after`; a slow machine may need more than the
    // server's one-second wait for it.
    json Preview(uint64_t after)
    {
        const std::string path = "/api/preview?after=" + std::to_string(after);
        for (int attempt = 0; attempt < 10; ++attempt) {
            auto r = Client().Get(path);
            // Only the server's "no new frame" is worth another try, up to ten times. Another 503,
            // such as the one for a removed camera, falls through to the expectation and fails at
            // once with its body.
            if (r && r->status == 503 && r->body.find("no new frame") != std::string::npos) continue;
            EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
            return r ? json::parse(r->body) : json{};
        }
        ADD_FAILURE() << "no frame after " << after;
        return {};
    }

    // The pid of -1 stands for "no server"; TearDown() relies on it when a test never started one.
    Background server_{-1, {}, {}};
    int port_ = 0;
};

// Decodes until the first character outside the alphabet, which is how the '=' padding ends the
// text; the bits left over at that point are dropped. Damaged input thus gives a shorter result,
// not an error, and the checks on the JPEG's bytes and size are what notice it.
std::string Base64Decode(const std::string& text)
{
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // strchr also finds a string's terminating zero, so a zero byte in the text would count as
        // digit 64 without this test.
        const char* at = c ? std::strchr(digits, c) : nullptr;
        if (!at) break;
        bits = bits << 6 | uint32_t(at - digits);
        // count is the number of bits waiting, and a byte leaves as soon as there are eight. For
        // "TWFu" the digits are 19, 22, 5 and 46: after two of them 12 bits wait, 1238 >> 4 is 77,
        // 'M', and 4 bits stay; the next two give 'a' and 'n' and leave 0. Bits already used stay
        // above in the word; the cast to char cuts them off.
        if ((count += 6) >= 8) out += char(bits >> (count -= 8));
    }
    return out;
}

// The frame size in a JPEG's start-of-frame segment.
std::pair<int, int> JpegSize(const std::string& jpeg)
{
    // Starts behind the two-byte start marker and walks from segment to segment. The bound keeps
    // the furthest byte read, i + 8, inside the data. Whatever stops the walk early gives 0 x 0,
    // which matches no size a test expects.
    for (size_t i = 2; i + 9 < jpeg.size();) {
        if (uint8_t(jpeg[i]) != 0xFF) break;
        const uint8_t marker = uint8_t(jpeg[i + 1]);
        const size_t length = size_t(uint8_t(jpeg[i + 2])) << 8 | uint8_t(jpeg[i + 3]);
        // The two sequential Huffman frame types; a progressive JPEG would not be recognised. The
        // segment stores the height before the width, each high byte first, and the result is
        // turned round to width, height: bytes 05 00 at i + 7 make 5 << 8 | 0 = 1280.
        if (marker == 0xC0 || marker == 0xC1)
            return {uint8_t(jpeg[i + 7]) << 8 | uint8_t(jpeg[i + 8]), uint8_t(jpeg[i + 5]) << 8 | uint8_t(jpeg[i + 6])};
        // The length counts its own two bytes but not the two of the marker. Even a length of 0
        // moves on by two, so the loop ends on any input.
        i += 2 + length;
    }
    return {0, 0};
}

// The live view as the page opens it: a WebSocket to /api/live, with an Origin.
class LiveView {
public:
    // Connects and shakes hands synchronously, and does not throw on a network error: the outcome
    // stays in error_ for Open() and Error(). The decorator adds the Origin to the upgrade
    // request, so it has to be set before the handshake.
    LiveView(int port, const std::string& origin) : ws_(io_)
    {
        namespace http = boost::beast::http;
        boost::beast::get_lowest_layer(ws_).connect({boost::asio::ip::make_address("127.0.0.1"), uint16_t(port)},
                                                    error_);
        ws_.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::client));
        ws_.set_option(websocket::stream_base::decorator(
            [origin](boost::beast::websocket::request_type& request) { request.set(http::field::origin, origin); }));
        // Skipped when the connection failed, so that Error() keeps the first reason. The Host
        // carries the port, because the server refuses a Host that lacks it.
        if (!error_) ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/api/live", error_);
    }
    // Reports on the last operation, not just on the opening: it turns false after a Send() or
    // Read() that failed.
    bool Open() const { return !error_; }
    std::string Error() const { return error_.message(); }
    bool Send(const std::string& text)
    {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text), error_);
        return !error_;
    }
    // Asks for the newest frame after `after` shown `width` wide: its figures and JPEG.
    std::pair<json, std::string> Frame(uint64_t after, uint32_t width)
    {
        if (!Send(json{{"after", after}, {"width", width}}.dump())) return {};
        // An answer is two messages and the order of the two reads matters: the figures come
        // first, then the picture. got_binary() below speaks of the message read last, so it
        // checks that the JPEG came as binary.
        const std::string meta = Read(), jpeg = Read();
        EXPECT_TRUE(!error_ && ws_.got_binary()) << error_.message();
        // With nothing received the figures are null, not an exception from parsing "". A caller
        // can therefore test is_object() to see whether the connection still works.
        return {meta.empty() ? json() : json::parse(meta), jpeg};
    }
    // A message, or "" once the server closed the connection.
    std::string Read()
    {
        boost::beast::flat_buffer buffer;
        ws_.read(buffer, error_);
        return error_ ? "" : boost::beast::buffers_to_string(buffer.data());
    }

private:
    using websocket = boost::beast::websocket::stream_base;
    // Declared before the stream, which is built on it and must be destroyed before it.
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::websocket::response_type response_;
    boost::beast::error_code error_;
};

// A connection of our own on the loopback, for what no well-behaved client
// sends. The whole exchange is bounded: a server that never answers fails
// the test, it does not hang it.
class RawConnection {
public:
    // from: the loopback address to connect from (any of 127/8 is this machine).
    explicit RawConnection(int port, const char* from = nullptr)
    {
        // Owns the socket for the life of the object. Groups of connections are kept through
        // unique_ptr, since a copy would close the same descriptor a second time.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            inet_pton(AF_INET, from, &source.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool Connected() const { return connected_; }
    // False once the server has closed the connection (or it fails).
    bool Send(const std::string& bytes)
    {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the whole test program. A partly sent buffer counts as a failure too.
        return connected_ && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Closes the sending direction alone: the server sees the end of the input, while its answer
    // can still come back.
    void EndSending() { shutdown(fd_, SHUT_WR); }
    // Whether the server has sent something or closed, within the wait.
    bool Readable(std::chrono::milliseconds wait)
    {
        pollfd p{fd_, POLLIN, 0};
        // poll reports a close or an error as well as data, so true does not promise bytes to
        // read. A wait of 0 asks about the present state without blocking.
        return poll(&p, 1, int(wait.count())) > 0;
    }
    // What the server sends until it closes the connection, or `wait` passes.
    std::string ReadAll(std::chrono::seconds wait = std::chrono::seconds(20))
    {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline && Readable(std::chrono::milliseconds(100))) {
            char buffer[65536];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, size_t(n));
        }
        return text;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A status of 0 means that no complete HTTP/1.1 answer head was found; it is what ParseAnswer()
// leaves for empty or cut-off text.
struct RawAnswer {
    int status = 0;
    std::string head, body;
};

RawAnswer ParseAnswer(const std::string& text);

// One request, the connection half-closed after it, and the answer.
RawAnswer Exchange(int port, const std::string& request, const char* from = nullptr)
{
    // Send()'s result is not looked at, because a server may refuse a request before it has taken
    // the whole of it; what counts is the answer. A null from lets the system choose the source
    // address.
    RawConnection connection(port, from);
    connection.Send(request);
    connection.EndSending();
    return ParseAnswer(connection.ReadAll());
}

// The first answer in what a server sent.
RawAnswer ParseAnswer(const std::string& text)
{
    RawAnswer answer;
    const size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
    // "HTTP/1.1 " is nine characters long, so the number starts at offset 9 and atoi stops at the
    // space behind it. The body is taken as the raw rest of the text: neither Content-Length nor
    // chunked coding is applied to it.
    answer.status = std::atoi(text.c_str() + 9);
    answer.head = text.substr(0, end);
    answer.body = text.substr(end + 4);
    return answer;
}

TEST_F(Serve, OnlyItsOwnPageMayUseItAndMalformedRequestsNeverReachTheDriver)
{
    StartServer();
    for (auto [path, type] :
         {std::pair{"/", "text/html"}, {"/app.js", "text/javascript"}, {"/style.css", "text/css"}}) {
        auto r = Client().Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << path;
        // Compares the beginning only, so that a charset parameter after the type is accepted.
        EXPECT_EQ(r->get_header_value("Content-Type").rfind(type, 0), 0u) << path;
    }
    const std::string own = "127.0.0.1:" + std::to_string(port_);
    struct Case {
        const char* what;
        std::string method, path;
        httplib::Headers headers;
        std::string body, type;
        int status;
    };
    // Larger than the 16384 bytes the server takes as a body, so that the size is what gets this
    // request refused even though its JSON is well formed.
    const std::string big(20000, ' ');
    const std::vector<Case> cases = {
        {"foreign Origin", "POST", "/api/settings", {{"Origin", "http://example.com"}}, R"({"Gamma":3})", kJson, 403},
        {"foreign Origin on a read", "GET", "/api/settings", {{"Origin", "http://example.com"}}, "", "", 403},
        {"null Origin", "POST", "/api/settings", {{"Origin", "null"}}, R"({"Gamma":3})", kJson, 403},
        {"another port's Origin",
         "POST",
         "/api/settings",
         {{"Origin", "http://127.0.0.1:1"}},
         R"({"Gamma":3})",
         kJson,
         403},
        {"a name that resolves here",
         "POST",
         "/api/settings",
         {{"Host", "rebound.example:" + std::to_string(port_)}},
         R"({"Gamma":3})",
         kJson,
         403},
        {"no port: port 80", "GET", "/api/status", {{"Host", "127.0.0.1"}}, "", "", 403},
        {"cross-site fetch", "GET", "/api/snapshot.png", {{"Sec-Fetch-Site", "cross-site"}}, "", "", 403},
        {"form post", "POST", "/api/settings", {}, "Gamma=3", "application/x-www-form-urlencoded", 415},
        {"GET of a change", "GET", "/api/format", {}, "", "", 405},
        {"unknown resource", "GET", "/api/nothing", {}, "", "", 404},
        {"oversized body", "POST", "/api/settings", {}, R"({"Gamma":3,"x":")" + big + "\"}", kJson, 413},
        {"malformed JSON", "POST", "/api/settings", {}, R"({"Gamma":)", kJson, 400},
        {"not an object", "POST", "/api/settings", {}, R"([["Gamma",3]])", kJson, 400},
        {"format of no size", "POST", "/api/format", {}, R"({"width":"640","height":480})", kJson, 400},
    };
    for (const Case& c : cases) {
        // The GET cases ignore the body and type columns.
        auto r = c.method == "GET" ? Client().Get(c.path, c.headers)
                                   : Client().Post(c.path, c.headers, c.body, c.type.c_str());
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), kJson) << c.what;
        // Parsing without exceptions turns a body that is no JSON into a discarded value, which
        // contains nothing; the check then fails with the body shown instead of ending the test.
        EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("error")) << c.what << ": " << r->body;
    }
    // The page's own requests pass: a browser sends its Origin and same-origin.
    auto own_request = Client().Post("/api/settings", {{"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}},
                                     R"({"Contrast":20})", kJson);
    ASSERT_TRUE(own_request);
    EXPECT_EQ(own_request->status, 200) << own_request->body;
    // The other loopback names are accepted as long as they carry the server's own port.
    for (const std::string& host : {"localhost:" + std::to_string(port_), "[::1]:" + std::to_string(port_)}) {
        auto r = Client().Get("/api/status", {{"Host", host}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << host << ": " << r->body;
    }
    // Most cases above try to set Gamma to 3, and none may succeed, so the value must still be the
    // one the server started with. The width below does the same for the refused format change.
    EXPECT_EQ(Setting("Gamma"), 16) << "a refused request reached the driver";
    EXPECT_EQ(Get("/api/status")["width"], 1280);
}

TEST_F(Serve, SettingsFollowTheTableAndRefusedValuesChangeNothing)
{
    // The order and names of `bayercam controls`, from the same table.
    ToolRun controls = Bayercam({"controls"});
    // The list is taken before the server starts, since serve holds the camera from then on.
    ASSERT_EQ(controls.exitCode, 0) << controls.err;
    StartServer();
    const json settings = Get("/api/settings")["settings"];
    ASSERT_EQ(settings.size(), 38u);
    std::istringstream lines(controls.out);
    size_t index = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, id;
        words >> name >> id;
        if (id.rfind("0x", 0) != 0) continue;  // a menu's meanings
        // Stops the test before an extra line could index past the end of the constant array,
        // which is undefined in this JSON library. The count after the loop catches the opposite
        // case, too few lines.
        ASSERT_LT(index, settings.size());
        EXPECT_EQ(settings[index]["name"], name);
        EXPECT_EQ(settings[index]["id"], std::stoul(id, nullptr, 16));
        ++index;
    }
    EXPECT_EQ(index, 38u);

    struct Refused {
        json body;
        const char* error;
    };
    // One request for each reason to refuse. 4294967296 is 2^32, the first number that no longer
    // fits 32 bits. The last request pairs a valid Contrast with an R_Gain just below its range:
    // the whole request has to be checked before anything of it is written, which the Contrast
    // check after the loop proves.
    const std::vector<Refused> refused = {
        {{{"Gamma", 33}}, "out of its range 0..32"},
        {{{"Gamma", -1}}, "not a 32-bit whole number"},
        {{{"Gamma", 1.5}}, "not a 32-bit whole number"},
        {{{"Gamma", "20"}}, "not a 32-bit whole number"},
        {{{"Gamma", 4294967296}}, "not a 32-bit whole number"},
        {{{"NoSuchSetting", 1}}, "unknown setting"},
        {{{"ProbeValue", 1}}, "read-only"},
        {{{"CameraData", 1}}, "16 bytes"},
        {{{"Reserved19", 1}}, "no meaning"},
        {json::object(), "no setting given"},
        {{{"Contrast", 30}, {"R_Gain", 0}}, "out of its range 1..127249"},
    };
    for (const Refused& r : refused) {
        json answer = Post("/api/settings", r.body, 400);
        EXPECT_NE(answer.value("error", "").find(r.error), std::string::npos) << r.body.dump() << ": " << answer.dump();
    }
    EXPECT_EQ(Setting("Contrast"), 16) << "a refused request applied part of itself";

    // What the driver keeps is what comes back: an offset is clamped to the window.
    json applied = Post("/api/settings", {{"Gamma", 24}, {"HOffset", 1279}})["settings"];
    EXPECT_EQ(applied[0]["value"], 24);
    // The answer keeps apart what was asked for and what the driver holds afterwards: 1279 was
    // written, 0 is the value read back.
    EXPECT_EQ(applied[1]["written"], 1279);
    EXPECT_EQ(applied[1]["value"], 0);
    EXPECT_EQ(Setting("Gamma"), 24);
}

TEST_F(Serve, PreviewSnapshotBurstAndFormatSwitch)
{
    StartServer();
    json first = Preview(0);
    ASSERT_EQ(first["width"], 1280);
    ASSERT_EQ(first["height"], 1024);
    for (const char* channel : {"r", "g", "b", "luma"}) {
        // A full-size preview counts each pixel once per channel, so each histogram adds up to
        // 1280 * 1024 = 1310720.
        uint64_t pixels = 0;
        for (uint64_t n : first["histogram"][channel]) pixels += n;
        EXPECT_EQ(pixels, 1280u * 1024u) << channel;
    }
    const std::string jpeg = Base64Decode(first["jpeg"]);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(JpegSize(jpeg), std::make_pair(1280, 1024));
    json next = Preview(first["frame"]);
    EXPECT_GT(next["frame"], first["frame"]);
    EXPECT_GT(next["pictureNumber"], first["pictureNumber"]);
    // Red and blue have to differ here, or the check for equal channels further down would pass
    // without the setting having done anything.
    EXPECT_NE(std::abs(next["means"]["r"].get<double>() - next["means"]["b"].get<double>()), 0.0);

    // A setting shows on the next frames (those already processed come
    // first): the black-and-white demosaic makes every channel alike.
    Post("/api/settings", {{"BWPreview", 1}});
    json grey = next;
    auto alike = [](const json& m) { return m["r"] == m["g"] && m["g"] == m["b"]; };
    // Moves on by the number of the frame just seen, so each round looks at a newer picture; after
    // 40 of them the expectation below decides.
    for (int i = 0; i < 40 && !alike(grey["means"]); ++i) grey = Preview(grey["frame"]);
    EXPECT_TRUE(alike(grey["means"])) << grey["means"].dump();

    auto snapshot = Client().Get("/api/snapshot.png");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(snapshot->body.substr(1, 3), "PNG");
    // In a PNG the width follows the 8-byte signature and the 4-byte length and 4-byte type of the
    // first chunk, thus at offset 16, and the height follows at 20.
    EXPECT_EQ(Be32(snapshot->body, 16), 1280u);
    EXPECT_EQ(Be32(snapshot->body, 20), 1024u);

    json formats = Get("/api/formats");
    EXPECT_EQ(formats["formats"].size(), 4u);
    EXPECT_NE(Post("/api/format", {{"width", 1000}, {"height", 500}}, 400)["error"].get<std::string>().find(
                  "the pin offers 1280x1024, 1024x768, 800x600, 640x480"),
              std::string::npos);
    json switched = Post("/api/format", {{"width", 640}, {"height", 480}});
    EXPECT_EQ(switched["current"]["width"], 640);
    // Asks with a number from before the switch. The very next frame must already have the new
    // size, so a leftover frame of the old format may not be served.
    json small = Preview(grey["frame"]);
    EXPECT_EQ(small["width"], 640);
    EXPECT_EQ(JpegSize(Base64Decode(small["jpeg"])), std::make_pair(640, 480));
    EXPECT_EQ(Setting("BWPreview"), 1) << "the format change lost a setting";

    json burst = Post("/api/burst", {{"count", 3}});
    ASSERT_EQ(burst["files"].size(), 3u);
    for (const std::string file : burst["files"]) {
        EXPECT_EQ(fs::path(file).parent_path(), fs::path(Path("state/captures")));
        const std::string png = ReadText(file);
        EXPECT_EQ(png.substr(1, 3), "PNG") << file;
        EXPECT_EQ(Be32(png, 16), 640u) << file;
    }
    for (int count : {0, 101}) Post("/api/burst", {{"count", count}}, 400);

    ToolRun stopped = StopServer();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("stopped by SIGTERM; settings stored"), std::string::npos) << stopped.out;
}

// The page's live view: each frame it asks for comes as its figures (text)
// and its JPEG (binary), scaled down to the width the page shows; the
// guard of every other request holds for it.
TEST_F(Serve, TheLiveViewSendsEachFrameAsItsFiguresAndAJpegAtTheShownWidth)
{
    StartServer();
    // A plain GET of the live route is told to upgrade (426) and does not get a frame.
    EXPECT_EQ(Get("/api/live", 426)["error"], "the live view is a WebSocket: open it with new WebSocket(...)");
    LiveView foreign(port_, "http://attacker.example");
    EXPECT_FALSE(foreign.Open());
    EXPECT_EQ(foreign.Error(), "The WebSocket handshake was declined by the remote peer");
    for (const char* origin : {"http://attacker.example", "null"}) {
        // The WebSocket client reports a declined handshake without its status, so the same
        // upgrade is sent as an ordinary request to see that it is the 403 of the guard. The
        // "null" Origin is refused alike.
        auto r = Client().Get("/api/live", {{"Origin", origin},
                                            {"Upgrade", "websocket"},
                                            {"Connection", "Upgrade"},
                                            {"Sec-WebSocket-Version", "13"},
                                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << origin << ": " << r->body;
    }

    LiveView view(port_, "http://127.0.0.1:" + std::to_string(port_));
    ASSERT_TRUE(view.Open());
    // At 600 shown, half of 1280 is still wide enough and a quarter, 320, is not, so the scale is
    // 2 and the picture 640 x 512. The later requests show the two ends: a width of 0 means
    // unscaled, and 320 allows the scale of 4.
    auto [meta, jpeg] = view.Frame(0, 600);
    EXPECT_EQ(meta["width"], 1280);
    EXPECT_EQ(meta["jpegWidth"], 640);
    EXPECT_EQ(JpegSize(jpeg), std::make_pair(640, 512));
    uint64_t counted = 0;
    for (uint64_t n : meta["histogram"]["luma"]) counted += n;
    EXPECT_EQ(counted, 640u * 512u) << "one pixel of each 2 x 2 block";
    EXPECT_NE(meta["means"]["r"], meta["means"]["b"]);

    auto [full, fullJpeg] = view.Frame(meta["frame"], 0);
    EXPECT_GT(full["frame"], meta["frame"]);
    EXPECT_EQ(JpegSize(fullJpeg), std::make_pair(1280, 1024));
    auto [quarter, quarterJpeg] = view.Frame(full["frame"], 320);
    EXPECT_EQ(JpegSize(quarterJpeg), std::make_pair(320, 256));

    // Anything but a request closes it.
    for (const char* wrong :
         {"hello", R"({"after": 1})", R"({"after": -1, "width": 10})", R"({"after": 1, "width": 70000})"}) {
        // A new connection for each wrong message, because the server closes the one it arrived
        // on. Read() gives "" for that close.
        LiveView bad(port_, "http://127.0.0.1:" + std::to_string(port_));
        ASSERT_TRUE(bad.Open());
        bad.Send(wrong);
        EXPECT_EQ(bad.Read(), "") << wrong;
    }
    EXPECT_TRUE(view.Frame(quarter["frame"], 640).first.is_object()) << "the good view lives on";
}

// After a restart the picture has the tone curve the stored Gamma says
// (the driver alone would keep the identity curve until Gamma is written);
// the status tells the two runs apart.
TEST_F(Serve, AStoredGammaShapesThePictureAfterARestart)
{
    StartServer();
    const std::string firstRun = Get("/api/status")["instance"];
    json frame = Preview(0);
    // The brightness under the curve of the untouched Gamma, kept as the reference for both runs.
    const double identity = frame["means"]["luma"];
    Post("/api/settings", {{"Gamma", 24}});
    // Frames already under way still show the old curve, so up to 40 are looked at until the mean
    // has moved by 5.
    for (int i = 0; i < 40 && std::abs(frame["means"]["luma"].get<double>() - identity) < 5; ++i)
        frame = Preview(frame["frame"]);
    const double curved = frame["means"]["luma"];
    ASSERT_GT(std::abs(curved - identity), 5) << "Gamma 24 changed nothing";
    StopServer();

    StartServer();
    EXPECT_NE(Get("/api/status")["instance"], firstRun);
    frame = Preview(0);
    for (int i = 0; i < 5; ++i) frame = Preview(frame["frame"]);  // past frames made before the write
    // The tolerance of 1 is far below the distance of more than 5 asserted above, so a restart
    // that fell back to the old curve cannot pass.
    EXPECT_NEAR(frame["means"]["luma"].get<double>(), curved, 1.0) << "identity was " << identity;
}

TEST_F(Serve, CalibrationsReportTheirResults)
{
    StartServer({"--scene", "flat"});
    Post("/api/calibration", {{"kind", "sharpness"}}, 400);
    auto run = [&](const std::string& kind) {
        Post("/api/calibration", {{"kind", kind}});
        json c = CalibrationWhenEnded();
        EXPECT_EQ(c["state"], "done") << c.dump();
        EXPECT_GT(c["frames"], 0) << c.dump();
        return c;
    };
    json wb = run("white-balance");
    // Gains of 500 on all three colours are the ones in force before a balance; a result equal to
    // them would mean that nothing was corrected.
    const json unit = {{"R_Gain", 500}, {"G_Gain", 500}, {"B_Gain", 500}};
    EXPECT_NE(wb["result"], unit) << "the flat scene's colour cast was not balanced";
    EXPECT_EQ(Setting("B_Gain"), wb["result"]["B_Gain"]);

    json flat = run("flat-field");
    EXPECT_EQ(flat["result"]["file"], Path("state/SystemRoot/KSTX_1280.dat"));
    // Two bytes for each pixel: 1280 * 1024 * 2 = 2621440.
    EXPECT_EQ(flat["result"]["bytes"], 1280u * 1024u * 2u);

    // Bad pixels want a dark scene: on this one only when confirmed.
    EXPECT_EQ(Post("/api/calibration", {{"kind", "bad-pixels"}})["calibration"]["state"], "warned");
    EXPECT_FALSE(fs::exists(Path("state/SystemRoot/KSTX_1280.bpt")));
    Post("/api/calibration", {{"kind", "bad-pixels"}, {"confirm", true}});
    json bad = CalibrationWhenEnded();
    EXPECT_EQ(bad["state"], "done") << bad.dump();
    // The file holds four bytes for each pixel found, so the reported count and size must agree.
    EXPECT_EQ(bad["result"]["pixels"].get<uint64_t>() * 4, bad["result"]["bytes"].get<uint64_t>());
    EXPECT_TRUE(fs::exists(Path("state/SystemRoot/KSTX_1280.bpt")));

    // The bad-pixel run leaves this scene clipped: shading, too, only when confirmed.
    Post("/api/calibration", {{"kind", "shading"}, {"confirm", true}});
    // Sent right after the first start was accepted, while that run is still going: a second
    // calibration is a conflict, not a queued job.
    EXPECT_EQ(Post("/api/calibration", {{"kind", "shading"}}, 409)["error"],
              "the shading calibration is still running");
    for (int i = 0; i < 300 && Get("/api/calibration")["calibration"]["state"] == "running"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Get("/api/calibration")["calibration"]["state"], "done");
}

// A calibration judges the scene before it runs: on the wrong one it is
// warned of and stores nothing; a white balance that finds no gains to
// compute (a dark frame) leaves the gains as they were.
TEST_F(Serve, CalibrationsOnTheWrongSceneAreWarnedAndStoreNothing)
{
    StartServer({"--scene", "dark"});
    // Keeps the value the driver reports back, not the 700 that was sent, so the later comparison
    // holds even if the driver adjusts it.
    const json kept = Post("/api/settings", {{"R_Gain", 700}})["settings"][0]["value"];
    const json scenes = Get("/api/calibration")["scenes"];
    EXPECT_NE(scenes["white-balance"].get<std::string>().find("evenly lit"), std::string::npos) << scenes.dump();
    EXPECT_NE(scenes["bad-pixels"].get<std::string>().find("dark"), std::string::npos) << scenes.dump();
    for (const char* kind : {"flat-field", "white-balance", "shading"}) {
        const json c = Post("/api/calibration", {{"kind", kind}})["calibration"];
        EXPECT_EQ(c["state"], "warned") << c.dump();
        EXPECT_NE(c["message"].get<std::string>().find("too dark"), std::string::npos) << c.dump();
        // The warning is also stored as the current state, so a client that asks later sees the
        // same object as the one that posted.
        EXPECT_EQ(Get("/api/calibration")["calibration"], c);
    }
    EXPECT_FALSE(fs::exists(Path("state/SystemRoot/KSTX_1280.dat")));
    // The confirmation must be a real boolean; a string such as "yes" is refused and does not
    // count as consent.
    Post("/api/calibration", {{"kind", "white-balance"}, {"confirm", "yes"}}, 400);

    // Once confirmed, the run goes past the warning and fails on its own account, because a dark
    // picture yields no gains. That path must leave the settings alone too.
    Post("/api/calibration", {{"kind", "white-balance"}, {"confirm", true}});
    const json wb = CalibrationWhenEnded();
    EXPECT_EQ(wb["state"], "failed") << wb.dump();
    EXPECT_NE(wb["message"].get<std::string>().find("could not compute gains"), std::string::npos) << wb.dump();
    EXPECT_EQ(Setting("R_Gain"), kept);
    EXPECT_EQ(Setting("G_Gain"), 500);
    EXPECT_EQ(Setting("B_Gain"), 500);
    StopServer();
    // Read by a separate run of the tool after the stop, so this is the stored gain and not the
    // server's copy of it.
    EXPECT_EQ(Bayercam({"get", "G_Gain"}).out, "G_Gain: 500\n");

    // On a chart, a flat field is refused too: it is not evenly lit.
    StartServer();
    const json c = Post("/api/calibration", {{"kind", "flat-field"}})["calibration"];
    EXPECT_NE(c["message"].get<std::string>().find("not evenly lit"), std::string::npos) << c.dump();
    EXPECT_FALSE(fs::exists(Path("state/SystemRoot/KSTX_1280.dat")));
}

// The simulated camera's scene switches while it streams: the answer names
// the first frame that shows the new scene, and the calibrations judge it.
TEST_F(Serve, TheSimulatedCamerasSceneSwitchesWhileItStreams)
{
    {
        // A 2 x 2 picture of three bytes a pixel, 12 in all, uniformly grey. The block closes the
        // file, and so writes it out, before the server is started to read it.
        std::ofstream file(Path("grey.ppm"), std::ios::binary);
        file << "P6\n2 2\n255\n" << std::string(12, char(110));
    }
    StartServer({"--scene", Path("grey.ppm")});
    const json scene = Get("/api/scene");
    EXPECT_EQ(scene["scene"], "file");
    EXPECT_EQ(scene["scenes"], json({"chart", "flat", "dark", "file"}));
    EXPECT_EQ(scene["needs"],
              json({{"flat-field", "flat"}, {"bad-pixels", "dark"}, {"white-balance", "flat"}, {"shading", "flat"}}));
    EXPECT_EQ(Get("/api/status")["scene"], "file");

    struct Refusal {
        json body;
        int status;
        const char* error;
    };
    // A scene is chosen by its name alone: even the path of the picture loaded at the start is
    // unknown here, since that picture goes by the name "file".
    const Refusal refusals[] = {
        {{{"scene", "nowhere"}}, 400, "unknown scene 'nowhere' (chart, flat, dark, file)"},
        {{{"scene", "grey.ppm"}}, 400, "unknown scene 'grey.ppm' (chart, flat, dark, file)"},
        {{{"scene", 3}}, 400, "missing \"scene\""},
        {json::object(), 400, "missing \"scene\""},
        {json::array({"flat"}), 400, "the body must be a JSON object"},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(Post("/api/scene", r.body, r.status)["error"], r.error) << r.body.dump();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string body = R"({"scene":"dark"})";
    // The body {"scene":"dark"} is exactly 16 bytes, the length written into these hand-made
    // heads.
    const std::string json16 = "Content-Type: application/json\r\nContent-Length: 16\r\n\r\n";
    struct RawRefusal {
        std::string request;
        int status;
    };
    // Requests that would switch the scene if one guard were missing. The last one announces 20000
    // bytes and sends none, so it has to be refused on the announced length.
    const RawRefusal rawRefusals[] = {
        {"PUT /api/scene HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 16\r\n\r\n" + body,
         405},
        {"POST /api/scene HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\nContent-Length: 16\r\n\r\n" + body, 415},
        {"POST /api/scene HTTP/1.1\r\n" + host +
             "Origin: http://example.com\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n" + body,
         403},
        {"POST /api/scene HTTP/1.1\r\nHost: example.com\r\n" + json16 + body, 403},
        {"POST /api/scene HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 20000\r\n\r\n",
         413},
    };
    for (const RawRefusal& r : rawRefusals) EXPECT_EQ(Exchange(port_, r.request).status, r.status) << r.request;
    EXPECT_EQ(Get("/api/scene")["scene"], "file") << "a refusal changes nothing";

    // Each calibration runs on the scene it needs once that is shown, and
    // is warned of on another.
    struct Step {
        const char* scene;
        const char* calibration;
        const char* state;  // what it ends in, unconfirmed
    };
    // Chosen so that the state follows from the pair: a calibration on the scene it needs ends in
    // "done", one on a wrong scene in "warned". The "file" scene serves for shading because its
    // uniform grey is evenly lit.
    const Step steps[] = {
        {"dark", "bad-pixels", "done"},      {"chart", "flat-field", "warned"}, {"flat", "flat-field", "done"},
        {"dark", "white-balance", "warned"}, {"file", "shading", "done"},
    };
    for (const Step& step : steps) {
        const json switched = Post("/api/scene", {{"scene", step.scene}});
        ASSERT_EQ(switched["scene"], step.scene) << switched.dump();
        EXPECT_EQ(Get("/api/status")["scene"], step.scene);
        const uint64_t first = switched["frame"];
        // The number is exclusive, so asking after first - 1 admits the very frame the switch
        // named. If that frame still showed the old scene, the brightness check below would fail.
        const json frame = Preview(first - 1);
        EXPECT_GE(frame["frame"].get<uint64_t>(), first);
        // Compared as a std::string, since two char pointers would compare addresses.
        if (step.scene == std::string("dark"))
            EXPECT_LT(frame["means"]["luma"].get<double>(), 8) << "frame " << first << " is dark";
        else
            EXPECT_GT(frame["means"]["luma"].get<double>(), 40) << "frame " << first << " is lit";
        json c = Post("/api/calibration", {{"kind", step.calibration}})["calibration"];
        // A warned calibration is over with the answer itself; a started one has to be waited for.
        if (c["state"] == "running") c = CalibrationWhenEnded();
        EXPECT_EQ(c["state"], step.state) << step.scene << " " << step.calibration << ": " << c.dump();
    }
    EXPECT_TRUE(fs::exists(Path("state/SystemRoot/KSTX_1280.bpt")));
    EXPECT_TRUE(fs::exists(Path("state/SystemRoot/KSTX_1280.dat")));
}

TEST_F(Serve, ConcurrentWritesFromSeveralClientsAreAllStoredAndSurviveARestart)
{
    StartServer();
    // Each client owns stored settings and ends on a final value; a format
    // change runs in the middle of it all (it stores and reloads the settings).
    struct Written {
        // The two values alternate and differ, so a write that was lost or applied out of order
        // can leave a value other than final.
        std::string name;
        uint32_t other, final;
    };
    const std::vector<Written> writes = {{"Contrast", 30, 21}, {"CrossX", 10, 300},  {"CrossY", 10, 200},
                                         {"Exposal", 90, 150}, {"LightModel", 3, 1}, {"ColorAdjustType", 0, 2},
                                         {"Gamma", 12, 20},    {"ALL_Gain", 60, 40}};
    std::vector<std::thread> clients;
    for (const Written& w : writes) {
        // w is captured by value because the thread outlives the loop's step; the reference to the
        // fixture is fine, as the threads are joined before the server is stopped.
        clients.emplace_back([&, w] {
            httplib::Client c = Client();
            for (int i = 0; i < 15; ++i) {
                // Even rounds send final and odd ones other. The rounds run from 0 to 14, so the
                // last one, 14, is even and leaves final as the value to be stored.
                auto r = c.Post("/api/settings", json{{w.name, i % 2 ? w.other : w.final}}.dump(), kJson);
                EXPECT_TRUE(r && r->status == 200) << w.name;
            }
        });
    }
    clients.emplace_back([&] { Post("/api/format", {{"width", 800}, {"height", 600}}); });
    for (std::thread& t : clients) t.join();

    ToolRun stopped = StopServer();
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
    std::string names, expected;
    for (const Written& w : writes) {
        names += (names.empty() ? "" : ",") + w.name;
        expected += w.name + ": " + std::to_string(w.final) + "\n";
    }
    // One call asks for all the names, joined by commas, and the output has to list them in that
    // order. This reads the store with the server down; the loop after the restart checks that a
    // new server loads the same values.
    EXPECT_EQ(Bayercam({"get", names}).out, expected);

    StartServer();
    for (const Written& w : writes) EXPECT_EQ(Setting(w.name), w.final) << w.name;
}

TEST_F(Serve, ACameraThatLeavesTheBusIsReportedAndTheServerStillStops)
{
    StartServer({"--camera", "unplug-after=0.5"});
    json status;
    // Polls for at least ten seconds if the camera stays; the status itself must keep answering
    // 200 after it has gone.
    for (int i = 0; i < 500; ++i) {
        status = Get("/api/status");
        if (!status["running"]) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status["error"], "camera removed") << status.dump();
    // Asks for a frame after the last one delivered, which can no longer come, and expects the
    // reason at once. Get() is used because Preview() takes any 503 other than "no new frame" for
    // a failure.
    EXPECT_EQ(Get("/api/preview?after=" + std::to_string(status["delivered"].get<uint64_t>()), 503)["error"],
              "camera removed");
    EXPECT_EQ(Post("/api/format", {{"width", 640}, {"height", 480}}, 500)["error"], "camera removed");
    EXPECT_FALSE(Get("/api/status")["running"]);
    EXPECT_TRUE(Get("/api/status")["fps"].is_null()) << "a rate of frames that no longer come";
    // Losing the camera does not spoil the shutdown: SIGTERM still ends the server with exit code
    // 0.
    ToolRun stopped = StopServer();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
}

TEST_F(Serve, HoldsTheCameraAndRefusesBadUsage)
{
    StartServer();
    ToolRun second = Bayercam({"serve", "--port", "0"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("camera in use by PID " + std::to_string(server_.pid) + " (serve)"), std::string::npos)
        << second.err;
    // Stopped first, so that the runs below cannot be refused for the camera being in use.
    StopServer();

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* error;
    };
    // Exit code 2 stands for a command line the tool rejects, 1 for a valid one that then fails.
    // The port of 23 digits fits no integer type and must end in the same message as 70000, not in
    // an exception.
    const std::vector<Case> cases = {
        {{"serve", "--format", "1000x500"}, 2, "unsupported size 1000x500"},
        {{"serve", "--port", "70000"}, 2, "--port 70000: not a whole number from 0 to 65535"},
        {{"serve", "--port", "99999999999999999999999"}, 2, "not a whole number from 0 to 65535"},
        {{"serve", "--port", "eighty"}, 2, "--port eighty"},
        // An address of no interface here: the warning, then the failure to listen.
        {{"serve", "--port", "0", "--bind", "192.0.2.1"}, 1, "not a loopback address"},
    };
    for (const Case& c : cases) {
        ToolRun r = Bayercam(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    // A second run of the last case, because the table holds one message per case and this one
    // must print both the warning and the failure.
    EXPECT_NE(Bayercam({"serve", "--port", "0", "--bind", "192.0.2.1"}).err.find("cannot listen on 192.0.2.1"),
              std::string::npos);
}

TEST_F(Serve, EveryRequestEndsInAJsonAnswerAndTheServerGoesOn)
{
    StartServer();
    Post("/api/settings", {{"Contrast", 20}});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // Builds a complete request around a body, with the length taken from it. The extra text is
    // inserted among the headers, so it must end in a line break of its own.
    auto post = [&](const std::string& body, const std::string& type = kJson, const std::string& extra = "") {
        return "POST /api/settings HTTP/1.1\r\n" + host + extra + "Content-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"an escaped byte that is not UTF-8", "GET /%FF HTTP/1.1\r\n" + host + "\r\n", 404, "no such resource"},
        {"a raw byte that is not UTF-8", "GET /\xFF\xFE HTTP/1.1\r\n" + host + "\r\n", 0, ""},
        {"a request the user typed", "GET /%FF HTTP/1.1\r\n" + host + "Sec-Fetch-Site: none\r\n\r\n", 404,
         "no such resource"},
        {"a Host that is not UTF-8", "GET /api/status HTTP/1.1\r\nHost: \xFF\xC0:1\r\n\r\n", 403, "is not this server"},
        {"an Origin that is not UTF-8", "GET /api/status HTTP/1.1\r\n" + host + "Origin: http://\xFF\xFE\r\n\r\n", 403,
         "may not use this server"},
        {"two Hosts", "GET /api/status HTTP/1.1\r\n" + host + host + "\r\n", 400, "one Host header"},
        {"a body that is not UTF-8", post("{\"Gamma\": \"\xFF\"}"), 400, "not UTF-8"},
        {"a number past the range of a double", post(R"({"Gamma": 1e400})"), 400, "out of range"},
        {"thousands of digits", post("{\"Gamma\": " + std::string(5000, '9') + "}"), 400, "out of range"},
        {"a deep array", post(std::string(8000, '[') + std::string(8000, ']')), 400, "JSON object"},
        {"an unknown method", "BREW /api/settings HTTP/1.1\r\n" + host + "\r\n", 405, "use GET"},
        {"a target that is no path", "GET * HTTP/1.1\r\n" + host + "\r\n", 400, "no path"},
        {"no HTTP at all", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400, "malformed"},
        {"a head past its limit", "GET /api/status HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'a') + "\r\n\r\n",
         431, "exceeds"},
        {"JSON of any case with parameters", post(R"({"Gamma": 18})", "Application/JSON ; charset=utf-8"), 200, ""},
        {"a type that only begins like JSON", post(R"({"Gamma": 3})", "application/jsonp"), 415, "JSON body"},
        {"a JSON-based type", post(R"({"Gamma": 3})", "application/json-patch+json"), 415, "JSON body"},
        {"an encoded body", post("\x1f\x8b\x08\x00", kJson, "Content-Encoding: gzip\r\n"), 415, "Content-Encoding"},
    };
    for (const Case& c : cases) {
        const RawAnswer answer = Exchange(port_, c.request);
        // Status 0 in the table marks the one case where either refusal, 400 or 404, is right; its
        // body is not examined.
        if (c.status == 0) {  // the transport's own refusal or ours: either way an answer
            EXPECT_TRUE(answer.status == 400 || answer.status == 404) << c.what << ": " << answer.head;
            continue;
        }
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.head << "\n" << answer.body;
        // cpp-httplib puts the text of an exception that escapes a handler into a header of this
        // name, so its absence shows that the request was refused on purpose. The search for
        // "json.exception" below does the same for the JSON library's messages.
        EXPECT_EQ(answer.head.find("EXCEPTION_WHAT"), std::string::npos) << c.what;
        const json body = json::parse(answer.body, nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << c.what << ": " << answer.body;
        if (c.status != 200) {
            EXPECT_NE(body.value("error", "").find(c.error), std::string::npos) << c.what << ": " << answer.body;
            EXPECT_EQ(answer.body.find("json.exception"), std::string::npos) << c.what << ": " << answer.body;
        }
    }
    // Several refused requests carry a Gamma of their own, such as 3; the value 18 comes from the
    // single case that expects 200.
    EXPECT_EQ(Setting("Gamma"), 18) << "only the request with a JSON type of another spelling is applied";
    EXPECT_EQ(Setting("Contrast"), 20);
    ToolRun stopped = StopServer();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("settings stored"), std::string::npos) << stopped.out;
}

TEST_F(Serve, BodiesAreLimitedOnWhatTheyDecodeTo)
{
    StartServer();
    const std::string head = "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A chunked body that would go on for 256 MiB: refused once it passes the
    // limit, long before its end, and the server keeps serving.
    RawConnection connection(port_);
    ASSERT_TRUE(connection.Send(head + "1\r\n{\r\n"));
    // Chunk sizes are hexadecimal: 4000 is 16384 bytes. Together with the single brace sent
    // before, the first such chunk already exceeds the limit by one.
    const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    size_t sent = 0;
    const size_t total = 256u << 20;
    while (sent < total && !connection.Readable(std::chrono::milliseconds(0)) && connection.Send(chunk)) sent += 0x4000;
    // The sending loop ends as soon as the server answers or closes, so a count below the total
    // means the refusal came before the end of the body.
    EXPECT_LT(sent, total) << "the server read the whole body";
    const RawAnswer answer = ParseAnswer(connection.ReadAll());
    EXPECT_EQ(answer.status, 413) << answer.head;
    EXPECT_NE(answer.body.find("exceeds 16384 bytes"), std::string::npos) << answer.body;

    // Chunks within the limit make a body as any other.
    const RawAnswer small = Exchange(port_, head + "6\r\n{\"Gamm\r\n7\r\na\": 21}\r\n0\r\n\r\n");
    EXPECT_EQ(small.status, 200) << small.head << small.body;
    EXPECT_EQ(Setting("Gamma"), 21);
}

// Connections that each send one byte of a long request head a second, as
// long as the server keeps them, on a thread of their own.
class Drippers {
public:
    // The connections are opened here, before the thread starts, and from then on belong to it
    // alone; the test sees no more than the atomic counter. With a five-digit port the head is 124
    // bytes, so it would take about two minutes to complete.
    Drippers(int port, int count)
    {
        const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nX-Padding: " + std::string(60, 'x') + "\r\n\r\n";
        for (int i = 0; i < count; ++i) connections_.push_back(std::make_unique<RawConnection>(port));
        thread_ = std::thread([this, head] {
            for (size_t at = 0; at < head.size() && !stop_; ++at) {
                size_t open = 0;
                for (auto& c : connections_) {
                    if (!c) continue;
                    // A head that is not complete earns no ordinary answer, so anything readable
                    // means the server has given up on the connection. Dropping it here keeps it
                    // from being counted twice.
                    if (c->Readable(std::chrono::milliseconds(0)) || !c->Send(head.substr(at, 1))) {
                        c.reset();  // the server closed it
                        ++closed_;
                    } else {
                        ++open;
                    }
                }
                if (open == 0) break;
                // The second is slept in ten slices, so that the destructor waits for about a
                // tenth of a second and not for a whole one.
                for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Drippers()
    {
        stop_ = true;
        // The join must come before the members are destroyed, as the thread uses them, and a
        // std::thread that is still joinable would end the program when destroyed.
        thread_.join();
    }
    int Closed() const { return closed_; }

private:
    std::vector<std::unique_ptr<RawConnection>> connections_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> closed_ = 0;
    std::thread thread_;
};

TEST_F(Serve, SlowClientsNeitherStallTheViewerNorTheStop)
{
    StartServer();
    Post("/api/settings", {{"Contrast", 23}});
    {
        Drippers slow(port_, 200);
        // Announced bodies never sent, and connections that say nothing.
        std::vector<std::unique_ptr<RawConnection>> silent;
        // Half of the 50 say nothing; the odd ones announce 40 bytes of body and send one.
        for (int i = 0; i < 50; ++i) {
            silent.push_back(std::make_unique<RawConnection>(port_));
            if (i % 2)
                silent.back()->Send("POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{");
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The viewer keeps its preview: each frame within a bound that
        // only a stalled server misses.
        httplib::Client viewer("127.0.0.1", port_);
        // The client is used directly and not through Preview(), which would hide a stall by
        // asking again. Each frame has five seconds.
        viewer.set_read_timeout(std::chrono::seconds(5));
        uint64_t after = 0;
        for (int i = 0; i < 10; ++i) {
            auto r = viewer.Get("/api/preview?after=" + std::to_string(after));
            ASSERT_TRUE(r && r->status == 200) << "preview " << i << ": " << (r ? r->body : "no answer");
            after = json::parse(r->body)["frame"];
        }
        // A head that trickles in gets no more time for being busy.
        for (int i = 0; i < 200 && slow.Closed() < 200; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The wait above lasts some 20 seconds, while a full head would need about two minutes, so
        // the closes are the server's own doing and not heads that were completed.
        EXPECT_EQ(slow.Closed(), 200) << "heads of a byte a second were waited for";
    }
    // The stop closes every connection at once and stores the settings.
    Drippers slow(port_, 200);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    ToolRun stopped = StopServer();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("settings stored"), std::string::npos) << stopped.out;
    // Far less than the two minutes these heads would take, yet generous enough for a slow machine
    // to finish a proper stop.
    EXPECT_LT(took, std::chrono::seconds(15)) << "the stop waited for the slow clients";
    EXPECT_EQ(Bayercam({"get", "Contrast"}).out, "Contrast: 23\n");
}

TEST_F(Serve, OneClientsConnectionsAreBoundedAndTheOldestIdleOnesGoFirst)
{
    StartServer();
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
    // The server takes connections in order: once it answers one made after
    // them all, it has seen every one of them.
    const RawAnswer other = Exchange(
        port_, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n", "127.0.0.2");
    EXPECT_EQ(other.status, 200) << "another client was refused for this one's connections";
    std::string closed;
    // These connections never sent a request, so one that is readable was closed by the server.
    // The string keeps the order in which they were opened.
    for (auto& c : idle) closed += c->Readable(std::chrono::milliseconds(0)) ? 'x' : '.';
    // 64 connections of one address may stay open: of the 100, the first 36 are closed and the
    // newest 64 are left.
    EXPECT_EQ(closed, std::string(36, 'x') + std::string(64, '.'));
}

TEST_F(Serve, APortInUseOrAHostNameIsRefused)
{
    StartServer();
    const std::string port = std::to_string(port_);
    ToolRun second = Run({{"serve", "--port", port}, RLIM_INFINITY, 0, {}, false, RLIM_INFINITY, {}, "other"});
    EXPECT_EQ(second.exitCode, 1) << second.err;
    // The reason must be the port, not the camera that the first server holds; a second serve on a
    // free port is refused for the camera in an earlier test.
    EXPECT_NE(second.err.find("port " + port + " is in use"), std::string::npos) << second.err;
    EXPECT_EQ(Get("/api/status")["width"], 1280) << "the first server no longer answers";
    StopServer();

    // A port another program listens on.
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address is left at port 0, so the system picks a free one, and getsockname() below
    // writes the chosen number back into it. Listening is what makes the port count as taken, and
    // the socket is closed only after the tool has run.
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(other, 1), 0);
    ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string held = std::to_string(ntohs(address.sin_port));
    ToolRun taken = Bayercam({"serve", "--port", held});
    close(other);
    EXPECT_EQ(taken.exitCode, 1) << taken.err;
    EXPECT_NE(taken.err.find("port " + held + " is in use"), std::string::npos) << taken.err;

    // The bind option takes numeric addresses, so even "localhost" is a usage error. The last name
    // begins like an address and must still be refused as a whole.
    for (const char* name : {"localhost", "example.com", "127.0.0.1.example"}) {
        ToolRun r = Bayercam({"serve", "--port", "0", "--bind", name});
        EXPECT_EQ(r.exitCode, 2) << name << ": " << r.err;
        EXPECT_NE(r.err.find("not a host name"), std::string::npos) << name << ": " << r.err;
    }
}

TEST_F(Serve, AFormatSwitchWaitsForTheCalibrationAndABurstSaysItsRange)
{
    StartServer({"--scene", "flat"});
    Post("/api/calibration", {{"kind", "flat-field"}});
    // Posted while the calibration just started is still running. The refusal must leave that run
    // undisturbed: it ends in "done" with the file for a width of 1280, and none for 640 appears.
    EXPECT_NE(Post("/api/format", {{"width", 640}, {"height", 480}}, 409)["error"].get<std::string>().find(
                  "the flat-field calibration is running"),
              std::string::npos);
    json c = CalibrationWhenEnded();
    EXPECT_EQ(c["state"], "done") << c.dump();
    EXPECT_EQ(c["result"]["file"], Path("state/SystemRoot/KSTX_1280.dat"));
    EXPECT_FALSE(fs::exists(Path("state/SystemRoot/KSTX_640.dat")));
    // The same request as before now succeeds, since nothing but the running calibration stood in
    // its way.
    EXPECT_EQ(Post("/api/format", {{"width", 640}, {"height", 480}})["current"]["width"], 640);

    // Just outside the range on both sides, and two values of the wrong type: they share one
    // message, so a client learns the range whatever it sent.
    for (json count : {json(0), json(101), json("3"), json(nullptr)})
        EXPECT_EQ(Post("/api/burst", {{"count", count}}, 400)["error"],
                  "\"count\" must be a whole number from 1 to 100")
            << count;
}

}  // namespace
