// The scene route of `bayercam serve` over a camera it cannot switch: the API
// is told it switches no scenes, as with --device usb, while the pin runs on
// the simulated camera.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/temporary_folder.h"
#include "tools/bayercam/embedded_camera.h"
#include "tools/bayercam/web_api.h"

namespace {

using nlohmann::json;

TEST(SceneRoute, ARealCameraIsRefusedWithAConflict)
{
    const support::TemporaryFolder folder("bayercam-scene-route");
    const std::string state = folder.Path() + "/state";
    bayercam::CameraChoice choice;
    choice.statePath = state;
    choice.holder = "test";
    std::unique_ptr<bayercam::EmbeddedCamera> camera = bayercam::EmbeddedCamera::Open(choice);
    camera->StartLive(640, 480);
    tools::WebApi api(*camera, state, "127.0.0.1", 8080, false);
    const std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:8080"},
                                                                      {"Content-Type", "application/json"}};
    for (const char* method : {"GET", "POST"}) {
        const tools::ApiResponse answer = api.Handle({method, "/api/scene", headers, R"({"scene":"flat"})"});
        EXPECT_EQ(answer.status, 409) << method;
        EXPECT_EQ(json::parse(*answer.body)["error"],
                  "the scene is what a real camera sees: only the simulated camera switches scenes");
    }
    EXPECT_TRUE(json::parse(*api.Handle({"GET", "/api/status", headers, ""}).body)["scene"].is_null());
    api.Shutdown();
    camera->Close();
}

}  // namespace
