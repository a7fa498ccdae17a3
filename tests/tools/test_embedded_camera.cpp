// The embedding interface in the program's own process, where the tool's
// commands and its server use it: settings as stored around a stream, the
// live view across a format switch, and the one platform a process has.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/support/temporary_folder.h"
#include "tools/bayercam/embedded_camera.h"

namespace {

using bayercam::EmbeddedCamera;

class EmbeddedCameraTest : public ::testing::Test {
protected:
    std::unique_ptr<EmbeddedCamera> Open()
    {
        bayercam::CameraChoice choice;
        choice.statePath = state_;
        choice.holder = "test";
        return EmbeddedCamera::Open(choice);
    }

    const support::TemporaryFolder folder_{"bayercam-embedded"};
    const std::string state_ = folder_.Path() + "/state";
};

// A setting read with no stream running opens the pin idle, which the
// stream must close before it opens its own; a setting written before the
// stream applies once it runs and is stored when it stops.
TEST_F(EmbeddedCameraTest, SettingsAreAsStoredAroundAStream)
{
    {
        std::unique_ptr<EmbeddedCamera> camera = Open();
        EXPECT_EQ(camera->Get("Gamma"), 16u);
        EXPECT_EQ(camera->StoreSettings({{"Gamma", 24}}, false), (std::vector<std::optional<uint32_t>>{24u}));
        EXPECT_EQ(camera->Get("gamma"), 24u);
        camera->Set("Contrast", 20);
        EXPECT_EQ(camera->Get("Contrast"), 16u) << "a write before the stream waits for the pin to run";
        camera->Start({640, 480, 3, false});
        bayercam::Frame frame;
        int frames = 0;
        EmbeddedCamera::Wait got;
        // A wait this long runs out only when the stream is stuck.
        while ((got = camera->NextFrame(&frame, 30000)) == EmbeddedCamera::Wait::Frame) ++frames;
        EXPECT_EQ(got, EmbeddedCamera::Wait::Ended);
        EXPECT_EQ(frames, 3);
        EXPECT_EQ(camera->Stop().error, "");
        EXPECT_EQ(camera->Get("Contrast"), 20u);
        camera->Close();
    }
    std::unique_ptr<EmbeddedCamera> again = Open();
    EXPECT_EQ(again->Get("Gamma"), 24u);
    EXPECT_EQ(again->Get("Contrast"), 20u);
}

TEST_F(EmbeddedCameraTest, TheLiveViewWritesAtOnceAndKeepsSettingsAcrossAFormatSwitch)
{
    std::unique_ptr<EmbeddedCamera> camera = Open();
    EXPECT_EQ(camera->SceneNames(), (std::vector<std::string>{"chart", "flat", "dark"}));
    camera->StartLive(640, 480);
    std::shared_ptr<const bayercam::LiveFrame> frame = camera->NewestFrame(0, std::chrono::seconds(30));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 640u);
    camera->Set("Gamma", 20);
    EXPECT_EQ(camera->Get("Gamma"), 20u);
    camera->SwitchFormat(800, 600);
    frame = camera->NewestFrame(frame->sequence, std::chrono::seconds(30));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 800u);
    EXPECT_EQ(camera->Get("Gamma"), 20u);
    camera->Stop();
    EXPECT_FALSE(camera->Status().running);
    EXPECT_FALSE(camera->NewestFrame(frame->sequence, std::chrono::milliseconds(100)));
    EXPECT_EQ(camera->Get("Gamma"), 20u) << "stored when the live view stopped";
    camera->Close();
}

// The raw playback runs on the same platform as the camera: one of the two
// at a time, and the same picture for the same frame.
TEST_F(EmbeddedCameraTest, RawPlaybackIsDeterministicAndTakesTheOnePlatform)
{
    const std::vector<uint8_t> raw = bayercam::SimulatedRawFrame({}, 640, 480, 0);
    ASSERT_EQ(raw.size(), 640u * 480u);
    std::unique_ptr<bayercam::RawPlayback> playback = bayercam::RawPlayback::Open(state_, 640, 480, {{"Gamma", 24}});
    ASSERT_EQ(playback->Error(), "");
    EXPECT_THROW(Open(), std::runtime_error);
    const std::optional<std::vector<uint8_t>> first = playback->Process(raw), second = playback->Process(raw);
    ASSERT_TRUE(first && second) << playback->Error();
    EXPECT_EQ(first->size(), 3u * 640 * 480);
    EXPECT_EQ(*first, *second);
    playback.reset();
    EXPECT_TRUE(Open());
}

}  // namespace
