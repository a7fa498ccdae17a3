// The pin kept running for viewers: every viewer gets the newest frame at
// its own pace, a format change neither loses a setting written meanwhile nor
// hands out a frame of the old size, and stopping leaves the verifier
// nothing to report. Real clock and real threads, as `bayercam serve` runs it.

#include <atomic>
#include <thread>

#include "host/live_stream.h"
#include "host/settings_table.h"
#include "sim/camera_model.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/verified_test.h"

namespace {

using namespace std::chrono_literals;

uint32_t Id(const char* name)
{
    return host::FindSetting(name)->id;
}

class LiveStreamTest : public VerifiedTest {
protected:
    LiveStreamTest() : VerifiedTest(standin::ClockMode::Real) {}
    void SetUp() override
    {
        VerifiedTest::SetUp();
        ASSERT_FALSE(folder_.Path().empty());
        host::StartPlatform(state_, standin::ClockMode::Real);
        sim::CameraOptions options;
        options.sensor.noise = 0;
        camera_ = std::make_unique<sim::CameraModel>(options);
        std::string error;
        device_ = host::Camera::Open(*camera_, {}, &error);
        ASSERT_TRUE(device_) << error;
        camera_->Attach(device_->StandInBus());
    }
    void TearDown() override
    {
        if (camera_) camera_->Detach();
        device_.reset();
        camera_.reset();
        VerifiedTest::TearDown();
    }
    uint32_t Get(host::LiveStream& live, const char* name)
    {
        uint32_t v = 0;
        EXPECT_EQ(live.WithCamera([&](host::Camera& c) { return c.GetSetting(Id(name), &v); }), STATUS_SUCCESS);
        return v;
    }

    support::TemporaryFolder folder_{"bayercam-live"};
    host::StateFolder state_{folder_.Path()};
    std::unique_ptr<sim::CameraModel> camera_;
    std::unique_ptr<host::Camera> device_;
};

TEST_F(LiveStreamTest, ViewersSettingsAndFormatChangesRunTogether)
{
    host::LiveStream live(*device_, 1280, 1024);
    std::atomic<bool> done = false;
    std::atomic<uint64_t> seen[3] = {0, 0, 0};
    std::vector<std::thread> threads;
    for (int v = 0; v < 3; ++v) {
        threads.emplace_back([&, v] {
            uint64_t after = 0;
            while (!done) {
                auto frame = live.NextFrame(after, 200ms);
                if (!frame) continue;
                EXPECT_GT(frame->sequence, after);
                EXPECT_EQ(frame->data.size(), 3ull * frame->width * frame->height);
                after = frame->sequence;
                ++seen[v];
                if (v == 2) std::this_thread::sleep_for(60ms);  // a slow viewer
            }
        });
    }
    // Written while the format changes: the change stores and reloads the
    // settings, so a write between the two would be lost.
    threads.emplace_back([&] {
        for (uint32_t i = 1; i <= 40; ++i) {
            EXPECT_EQ(live.WithCamera([&](host::Camera& c) { return c.SetSetting(Id("CrossX"), i); }), STATUS_SUCCESS);
            std::this_thread::sleep_for(5ms);
        }
    });
    const std::pair<uint32_t, uint32_t> sizes[] = {{640, 480}, {1024, 768}, {800, 600}};
    for (auto [w, h] : sizes) {
        live.SwitchFormat(w, h);
        auto frame = live.NextFrame(0, 10s);  // a bound, generous for a loaded machine
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, w);
        EXPECT_EQ(frame->data.size(), 3ull * w * h) << "a frame of the old size after the change";
    }
    threads.back().join();
    threads.pop_back();
    EXPECT_EQ(Get(live, "CrossX"), 40u);
    EXPECT_THROW(live.SwitchFormat(1000, 500), std::runtime_error);
    EXPECT_EQ(live.Status().width, 800u);
    std::this_thread::sleep_for(300ms);
    done = true;
    for (std::thread& t : threads) t.join();
    for (auto& s : seen) EXPECT_GT(s.load(), 0u);
    const host::LiveStatus status = live.Status();
    EXPECT_TRUE(status.running) << status.error;
    EXPECT_EQ(status.cancelled, 0u);
    live.Stop();
    // Frames may still arrive between the status above and the stop; none after it.
    const host::LiveStatus stopped = live.Status();
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(live.NextFrame(stopped.delivered, 50ms), nullptr);
    EXPECT_THROW(live.StoreSettings(), std::runtime_error) << "a command after the stop must not wait forever";
}

}  // namespace
