// Whole requests to the router of `bayercam serve`, over a pin that runs on
// the simulated camera as the server's does: any method, target, headers and
// body must end in an answer of a status from 200 to 599 whose JSON parses
// (an error as {"error": text}) and whose headers cannot split the head; a
// request for the live view also has its body read as a live view's message.
//
// Input: text as a request is written, one line per part ('\n', a '\r' before
// it dropped): "METHOD TARGET", then "Name: value" lines, an empty line, and
// the rest is the body.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/temporary_base.h"
#include "tests/support/temporary_folder.h"
#include "tools/bayercam/embedded_camera.h"
#include "tools/bayercam/preview.h"
#include "tools/bayercam/web_api.h"

namespace {

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "==bayercam-fuzz== FAILURE: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// One server for the whole run, at the smallest format: a frame costs least
// there, and the router's paths are the same at every size.
bayercam::EmbeddedCamera& OpenLive(const std::string& state, std::unique_ptr<bayercam::EmbeddedCamera>* camera)
{
    bayercam::CameraChoice choice;
    choice.statePath = state;
    choice.holder = "fuzz";
    *camera = bayercam::EmbeddedCamera::Open(choice);
    (*camera)->StartLive(640, 480);
    return **camera;
}

struct Served {
    Served()
        : folder("bayercam-fuzz-serve", fuzzrig::TemporaryBase()),
          state(folder.Path() + "/state"),
          api(OpenLive(state, &camera), state, "127.0.0.1", 8080, true)
    {}
    support::TemporaryFolder folder;
    std::string state;
    std::unique_ptr<bayercam::EmbeddedCamera> camera;
    tools::WebApi api;
};
Served* served = nullptr;

std::string_view NextLine(std::string_view& text)
{
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

tools::ApiRequest Decode(std::string_view text)
{
    tools::ApiRequest request;
    const std::string_view first = NextLine(text);
    const size_t space = first.find(' ');
    request.method = std::string(first.substr(0, space));
    if (space != std::string_view::npos) request.target = std::string(first.substr(space + 1));
    for (std::string_view line = NextLine(text); !line.empty(); line = NextLine(text)) {
        const size_t colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    request.body = std::string(text);
    return request;
}

bool SplitsTheHead(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

void Check(const tools::ApiResponse& response, const std::string& what)
{
    if (response.status < 200 || response.status > 599) Fail(what + ": status " + std::to_string(response.status));
    if (SplitsTheHead(response.contentType)) Fail(what + ": the content type holds a line break");
    for (const auto& [name, value] : response.headers)
        if (SplitsTheHead(name) || SplitsTheHead(value) || name == "EXCEPTION_WHAT")
            Fail(what + ": header " + name + " cannot be sent");
    if (response.previewAfter || response.live) return;
    if (!response.body) Fail(what + ": no body");
    if (response.contentType != "application/json") return;
    const nlohmann::json body = nlohmann::json::parse(*response.body, nullptr, false);
    if (body.is_discarded()) Fail(what + ": the answer is not JSON: " + *response.body);
    if (response.status >= 400 && !(body.contains("error") && body["error"].is_string()))
        Fail(what + ": an error without its message: " + *response.body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    served = new Served;
    // The server's loop thread runs the driver on the stand-in until the
    // server stops. It stops when this thread ends, at exit: before this
    // thread's stand-in state and the stand-in's statics, made while it came
    // up, are destroyed (thread-local objects go first, the latest first).
    struct StopAtExit {
        ~StopAtExit() { delete served; }
    };
    static thread_local StopAtExit stop;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const tools::ApiRequest request = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
    const tools::ApiResponse response = served->api.Handle(request);
    Check(response, request.method + " " + request.target);
    if (response.previewAfter) {
        Check(served->api.PreviewAnswer(nullptr), "a preview that timed out");
        Check(served->api.PreviewAnswer(std::make_shared<const std::string>("{}")), "a preview");
    }
    // A live view's requests come as the body of its WebSocket messages.
    if (response.live) {
        const std::optional<tools::PreviewFeed::Viewer> viewer = tools::ParseLiveRequest(request.body);
        if (viewer && viewer->shownWidth > 65535u) Fail("a live view wider than any frame");
    }
    // Bursts write into the state folder: what one input wrote goes with it.
    std::error_code ignored;
    std::filesystem::remove_all(served->state + "/captures", ignored);
    return 0;
}
