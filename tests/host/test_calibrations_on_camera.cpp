// Each calibration doing its job on the simulated camera, through the whole
// driver, frame by frame under the manual clock: the camera reacts to what
// the driver sends it (exposure, window) and the driver corrects what the
// camera shows (vignetting, colour cast, stuck pixels).

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "host/raw_playback.h"
#include "host/settings_table.h"
#include "sim/camera_model.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/verified_test.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t W = 640;
constexpr uint32_t H = 480;

uint32_t Id(const char* name)
{
    return host::FindSetting(name)->id;
}

// Mean of one byte (0 blue, 1 green, 2 red) over a block of the RGB frame,
// in display coordinates (row 0 at the top).
double BlockMean(const host::Frame& f, int channel, uint32_t x0, uint32_t y0, uint32_t size)
{
    double sum = 0;
    for (uint32_t y = y0; y < y0 + size; ++y)
        for (uint32_t x = x0; x < x0 + size; ++x) sum += f.data[3 * ((H - 1 - y) * W + x) + channel];
    return sum / (size * size);
}

class CalibrationOnCameraTest : public VerifiedTest {
protected:
    void SetUp() override
    {
        VerifiedTest::SetUp();
        ASSERT_FALSE(folder_.Path().empty());
    }
    void TearDown() override
    {
        capture_.reset();
        if (camera_) camera_->Detach();
        device_.reset();
        camera_.reset();
        VerifiedTest::TearDown();
    }
    // Brings the driver up on a camera showing the scene, without noise so
    // that every frame of the same settings is the same.
    void Start(sim::Scene scene)
    {
        host::StartPlatform(state_, standin::ClockMode::Manual);
        standin::SetRegistryStore("");
        sim::CameraOptions options;
        options.scene = std::make_shared<sim::Scene>(std::move(scene));
        options.sensor.noise = 0;
        camera_ = std::make_unique<sim::CameraModel>(options);
        standin::UsbBusOptions bus;
        bus.inlineCompletion = true;
        std::string error;
        device_ = host::Camera::Open(*camera_, bus, &error);
        ASSERT_TRUE(device_) << error;
        camera_->Attach(device_->StandInBus());
        host::PlaybackOptions playback;
        playback.width = W;
        playback.height = H;
        capture_ = std::make_unique<host::ManualCapture>(*device_, playback);
        ASSERT_TRUE(capture_->Ok()) << capture_->Error();
    }
    host::Frame Next()
    {
        // The camera's data is lost when no read is pending: let the reader
        // thread put all its reads back first.
        std::optional<host::Frame> f = capture_->Step(
            [this] { return device_->StandInBus().WaitForPendingIn(sim::kFrameEndpoint, 10) && camera_->EmitFrame(); });
        EXPECT_TRUE(f) << capture_->Error();
        return f ? *f : host::Frame{};
    }
    void Set(const char* name, uint32_t value) { ASSERT_EQ(device_->SetSetting(Id(name), value), STATUS_SUCCESS); }
    uint32_t Get(const char* name)
    {
        uint32_t v = 0;
        EXPECT_EQ(device_->GetSetting(Id(name), &v), STATUS_SUCCESS);
        return v;
    }

    support::TemporaryFolder folder_{"bayercam-calibration"};
    host::StateFolder state_{folder_.Path()};
    std::unique_ptr<sim::CameraModel> camera_;
    std::unique_ptr<host::Camera> device_;
    std::unique_ptr<host::ManualCapture> capture_;
};

TEST_F(CalibrationOnCameraTest, FlatFieldMakesTheVignettedFlatSceneFlat)
{
    Start(sim::FlatScene(0.5f));
    host::Frame before = Next();
    const double centre = BlockMean(before, 1, W / 2 - 8, H / 2 - 8, 16);
    EXPECT_LT(BlockMean(before, 1, 8, 8, 16), 0.8 * centre) << "the lens darkens the corners";

    Set("FlatFieldRequest", 1);
    Set("LightAVG", 1);
    Next();
    host::Frame after = Next();
    EXPECT_TRUE(fs::exists(state_.SystemRoot() + "/KSTX_640.dat"));
    const double flat = BlockMean(after, 1, W / 2 - 8, H / 2 - 8, 16);
    for (auto [x, y] : {std::pair{8u, 8u}, {W - 24, 8u}, {8u, H - 24}, {W - 24, H - 24}})
        EXPECT_NEAR(BlockMean(after, 1, x, y, 16), flat, 0.02 * flat) << "corner at " << x << "," << y;
}

TEST_F(CalibrationOnCameraTest, WhiteBalanceEqualisesTheChannelsOfAGreyScene)
{
    Start(sim::FlatScene(0.5f));
    host::Frame before = Next();
    const uint32_t c = W / 2 - 16, r = H / 2 - 16;
    EXPECT_GT(BlockMean(before, 2, c, r, 32), 1.1 * BlockMean(before, 0, c, r, 32)) << "the camera's colour cast";

    Set("WhiteBalanceRequest", 1);
    Next();
    host::Frame after = Next();
    const double red = BlockMean(after, 2, c, r, 32), green = BlockMean(after, 1, c, r, 32),
                 blue = BlockMean(after, 0, c, r, 32);
    EXPECT_NEAR(red, green, 0.02 * green);
    EXPECT_NEAR(blue, green, 0.02 * green);
    EXPECT_EQ(Get("WhiteBalanceRequest"), 0u);
}

TEST_F(CalibrationOnCameraTest, ShadingTablesLiftTheCornersOfTheVignettedScene)
{
    Start(sim::FlatScene(0.5f));
    host::Frame before = Next();
    Set("ShadingRequest", 1);
    Set("ShadingCorrection", 1);
    Next();
    host::Frame after = Next();
    // The reference is the mean of the central 640 x 384 block (all columns at this width).
    double reference = 0;
    for (uint32_t y = H / 2 - 192; y < H / 2 + 192; y += 16)
        for (uint32_t x = 0; x < W; x += 16) reference += BlockMean(before, 1, x, y, 16);
    reference /= (384 / 16) * (W / 16);
    const double cornerBefore = BlockMean(before, 1, 8, 8, 16), cornerAfter = BlockMean(after, 1, 8, 8, 16);
    EXPECT_GT(cornerAfter, cornerBefore + 10);
    // A byte below the reference is lifted by its deficit rounded down to a multiple of 5.
    EXPECT_NEAR(cornerAfter, reference, 5.0);
}

TEST_F(CalibrationOnCameraTest, BadPixelDetectionFindsAndRemovesTheStuckPixels)
{
    Start(sim::DarkScene());
    auto brightest = [](const host::Frame& f) { return *std::max_element(f.data.begin(), f.data.end()); };
    // 640 x 480 doubles the window, so a stuck site is binned with three dark ones.
    EXPECT_GT(brightest(Next()), 40) << "stuck-bright sites show on the dark scene";

    Set("BadPixelRequest", 1);
    for (int i = 0; i < 9 && Get("BadPixelRequest") != 0; ++i) Next();
    EXPECT_EQ(Get("BadPixelRequest"), 0u) << "the sequence ends within nine frames";
    EXPECT_EQ(Get("Exposal"), 100u) << "and gives the exposure back";
    EXPECT_GT(fs::file_size(state_.SystemRoot() + "/KSTX_640.bpt"), 0u);
    EXPECT_EQ(brightest(Next()), 0) << "every listed pixel is corrected";
}

// Brightness as the controller measures it, on a frame the camera renders
// with its current settings.
uint32_t MeasuredBrightness(const sim::CameraModel& camera)
{
    std::vector<uint8_t> raw = camera.RenderFrame(camera.NextFrameNumber());
    uint64_t a = 0, b = 0, c = 0, n = 1;
    for (uint32_t y = 0; y + 1 < H; y += 2)
        for (uint32_t x = 0; x + 1 < W; x += 2, ++n) {
            a += raw[y * W + x];
            b += raw[(y + 1) * W + x];
            c += raw[y * W + x + 1];
        }
    return uint32_t(6 * (a / n) + 3 * (b / n) + (c / n));
}

TEST_F(CalibrationOnCameraTest, AutoExposureBringsDimAndBrightScenesIntoEachBand)
{
    struct Case {
        float level;
        uint8_t lightModel;
        uint32_t low, high;
    };
    for (const Case& k :
         {Case{0.3f, 1, 1950, 2200}, Case{0.3f, 2, 1700, 1900}, Case{1.0f, 2, 1700, 1900}, Case{1.0f, 3, 1400, 1600}}) {
        SCOPED_TRACE("scene " + std::to_string(k.level) + ", LightModel " + std::to_string(k.lightModel));
        TearDown();
        SetUp();
        Start(sim::FlatScene(k.level));
        Set("LightModel", k.lightModel);
        Set("AutoExposure", 1);
        for (int i = 0; i < 200 && Get("AutoExposure") != 0; ++i) Next();
        ASSERT_EQ(Get("AutoExposure"), 0u) << "the controller stops once in band";
        const uint32_t brightness = MeasuredBrightness(*camera_);
        EXPECT_GE(brightness, k.low);
        EXPECT_LE(brightness, k.high);
        EXPECT_EQ(camera_->Settings().frame.exposal, Get("Exposal")) << "the camera runs at the driver's exposure";
    }
}

}  // namespace
