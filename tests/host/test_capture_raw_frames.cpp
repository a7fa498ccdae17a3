// host::Capture's account of what the driver processed: each delivered frame
// comes with the camera's number of the raw frame it was made from and, when
// asked, the bytes of that raw frame as the driver's processing found them.

#include <memory>

#include "host/raw_playback.h"
#include "sim/camera_model.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/verified_test.h"

namespace {

class CaptureRawFramesTest : public VerifiedTest {
protected:
    CaptureRawFramesTest() : VerifiedTest(standin::ClockMode::Real) {}
    void SetUp() override
    {
        VerifiedTest::SetUp();
        ASSERT_FALSE(folder_.Path().empty());
    }
    support::TemporaryFolder folder_{"bayercam-raw-frames"};
    host::StateFolder state_{folder_.Path()};
};

TEST_F(CaptureRawFramesTest, EachFrameCarriesTheCameraFrameItWasProcessedFrom)
{
    for (auto [width, height] : {std::pair{640u, 480u}, {1280u, 1024u}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        // In real time, with sensor noise: every camera frame differs.
        host::StartPlatform(state_, standin::ClockMode::Real);
        std::vector<host::Frame> frames;
        {
            sim::CameraModel camera;
            std::string error;
            std::unique_ptr<host::Camera> device = host::Camera::Open(camera, {}, &error);
            ASSERT_TRUE(device) << error;
            camera.Attach(device->StandInBus());
            host::CaptureOptions options;
            options.width = width;
            options.height = height;
            options.count = 6;
            options.keepRawFrames = true;
            options.onFrame = [&](const host::Frame& f) {
                frames.push_back(f);
                return true;
            };
            host::CaptureResult result = host::Capture(*device, options);
            ASSERT_TRUE(result.ok) << result.error;
            ASSERT_EQ(frames.size(), 6u);
            for (size_t i = 0; i < frames.size(); ++i) {
                ASSERT_TRUE(frames[i].cameraFrame);
                if (i > 0) {
                    EXPECT_GT(*frames[i].cameraFrame, *frames[i - 1].cameraFrame);
                }
                EXPECT_TRUE(frames[i].raw == camera.RenderFrame(*frames[i].cameraFrame))
                    << "frame " << i << " is not camera frame " << *frames[i].cameraFrame;
            }
            camera.Detach();
        }
        for (const std::string& v : standin::Violations()) ADD_FAILURE() << v;

        // The same raw frames through the driver again, one by one: the same pictures.
        host::StartPlatform(state_, standin::ClockMode::Manual);
        sim::CameraModel idle;
        standin::UsbBusOptions bus;
        bus.inlineCompletion = true;
        std::string error;
        std::unique_ptr<host::Camera> device = host::Camera::Open(idle, bus, &error);
        ASSERT_TRUE(device) << error;
        host::PlaybackOptions playback;
        playback.width = width;
        playback.height = height;
        host::ManualCapture replay(*device, playback);
        ASSERT_TRUE(replay.Ok()) << replay.Error();
        for (size_t i = 0; i < frames.size(); ++i) {
            std::optional<host::Frame> replayed = replay.StepRaw(frames[i].raw);
            ASSERT_TRUE(replayed) << replay.Error();
            EXPECT_TRUE(replayed->data == frames[i].data) << "frame " << i << " is not the picture of its raw frame";
        }
    }
}

}  // namespace
