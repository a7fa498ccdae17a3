// The driver on a real USB stack: the simulated camera emulated under
// umockdev, reached through libusb and the libusb bus backend, with the
// verifier on. Bring-up, the camera exchanges, captures compared byte for
// byte with the stand-in bus, recovery from transfer errors, unplugging
// while streaming and a device that refuses its interface.

#include <memory>

#include "host/raw_playback.h"
#include "platform/libusb_bus.h"
#include "sim/camera_model.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/verified_test.h"
#include "tests/usb/usbfs_device.h"

namespace {

// The simulated camera on an emulated USB device, and the driver brought up
// on it through libusb.
struct EmulatedCamera {
    explicit EmulatedCamera(sim::CameraOptions cameraOptions = {}, usb_test::UsbfsOptions usbOptions = {})
        : camera(std::move(cameraOptions)), device(camera, usbOptions)
    {
        camera.Attach(device);
    }
    ~EmulatedCamera()
    {
        host.reset();  // the driver stops and the bus closes before the device goes
        camera.Detach();
    }
    bool Open()
    {
        host = host::Camera::Open(standin::LibusbBus::Open({}), &error);
        return host != nullptr;
    }
    sim::CameraModel camera;
    usb_test::UsbfsDevice device;
    std::unique_ptr<host::Camera> host;
    std::string error;
};

class LibusbCameraTest : public VerifiedTest {
protected:
    LibusbCameraTest() : VerifiedTest(standin::ClockMode::Real) {}
    void SetUp() override
    {
        ASSERT_TRUE(usb_test::UnderUmockdev()) << "run this program under umockdev-wrapper";
        VerifiedTest::SetUp();
        ASSERT_FALSE(folder_.Path().empty());
        host::StartPlatform(state_, standin::ClockMode::Real);
    }

    // Captures count frames of width x height with their raw frames, and
    // checks that each raw frame is, byte for byte, a frame the camera
    // rendered, later than the one before; returns the frames.
    std::vector<host::Frame> CaptureExactFrames(EmulatedCamera& rig, uint32_t width, uint32_t height, size_t count)
    {
        host::CaptureOptions options;
        options.width = width;
        options.height = height;
        options.count = count;
        options.keepRawFrames = true;
        std::vector<host::Frame> frames;
        options.onFrame = [&](const host::Frame& f) {
            frames.push_back(f);
            return true;
        };
        host::CaptureResult result = host::Capture(*rig.host, options);
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(frames.size(), count);
        uint64_t next = 0;
        const uint64_t rendered = rig.camera.NextFrameNumber();
        for (size_t i = 0; i < frames.size(); ++i) {
            while (next < rendered && rig.camera.RenderFrame(next) != frames[i].raw) ++next;
            EXPECT_LT(next, rendered) << "frame " << i << " is none of the camera's frames after the one before";
            ++next;
        }
        return frames;
    }

    support::TemporaryFolder folder_{"bayercam-libusb"};
    host::StateFolder state_{folder_.Path()};
};

TEST_F(LibusbCameraTest, BringsUpWithTwoOrThreeEndpointsAndExchangesCameraData)
{
    for (int endpoints : {2, 3}) {
        SCOPED_TRACE(std::to_string(endpoints) + " endpoints");
        sim::CameraOptions options;
        options.endpoints = endpoints;
        EmulatedCamera rig(options);
        ASSERT_TRUE(rig.Open()) << rig.error;
        EXPECT_EQ(rig.host->Formats().size(), 4u);

        const uint8_t stored[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(rig.host->SetCameraData(stored), STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(rig.camera.CameraData().data(), stored, 16), 0) << "opcode 4 did not reach the camera";
        uint8_t answer[16];
        std::memset(answer, 0xEE, sizeof answer);
        ASSERT_EQ(rig.host->GetCameraData(answer), STATUS_SUCCESS);
        // Without a status endpoint the driver reads nothing back: the
        // answer is the status block as it was, zeros.
        const uint8_t zeros[16] = {};
        EXPECT_EQ(std::memcmp(answer, endpoints == 3 ? stored : zeros, 16), 0);
        EXPECT_EQ(rig.camera.Counters().statusReads, endpoints == 3 ? 1u : 0u);

        usb_test::UsbfsCounters usb = rig.device.Counters();
        EXPECT_EQ(usb.claims, 1u);
        EXPECT_GE(usb.controlRequests, 3u);  // device and configuration descriptors
        EXPECT_TRUE(usb.unknownIoctls.empty());
        EXPECT_TRUE(rig.host->Bus().Connected());
    }
}

TEST_F(LibusbCameraTest, CapturesEachFormatByteForByteAsTheStandInBusDoes)
{
    const std::pair<uint32_t, uint32_t> formats[] = {{1280, 1024}, {1024, 768}, {800, 600}, {640, 480}};
    std::vector<std::vector<host::Frame>> captured;
    for (auto [width, height] : formats) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        EmulatedCamera rig;
        ASSERT_TRUE(rig.Open()) << rig.error;
        captured.push_back(CaptureExactFrames(rig, width, height, 4));
        const sim::CameraSettings applied = rig.camera.Settings();
        EXPECT_EQ(applied.frame.width, width);
        EXPECT_EQ(applied.frame.height, height);
        EXPECT_EQ(applied.runState, sim::kRunStateStopped);
        EXPECT_EQ(rig.device.UrbsOutstanding(), 0u);
    }
    for (const std::string& v : TakeViolations()) ADD_FAILURE() << v;

    // The same raw frames on the stand-in bus, one by one: the same pictures.
    host::StartPlatform(state_, standin::ClockMode::Manual);
    sim::CameraModel idle;
    standin::UsbBusOptions bus;
    bus.inlineCompletion = true;
    std::string error;
    std::unique_ptr<host::Camera> device = host::Camera::Open(idle, bus, &error);
    ASSERT_TRUE(device) << error;
    for (size_t f = 0; f < captured.size(); ++f) {
        SCOPED_TRACE(std::to_string(formats[f].first) + "x" + std::to_string(formats[f].second));
        host::PlaybackOptions playback;
        playback.width = formats[f].first;
        playback.height = formats[f].second;
        host::ManualCapture replay(*device, playback);
        ASSERT_TRUE(replay.Ok()) << replay.Error();
        for (size_t i = 0; i < captured[f].size(); ++i) {
            std::optional<host::Frame> replayed = replay.StepRaw(captured[f][i].raw);
            ASSERT_TRUE(replayed) << replay.Error();
            EXPECT_TRUE(replayed->data == captured[f][i].data) << "frame " << i << " differs from the stand-in's";
        }
    }
}

TEST_F(LibusbCameraTest, TransferErrorsAreRecoveredAndTheFramesStayExact)
{
    // libusb reports an overflow as such and every other USB error alike.
    for (sim::FaultKind kind : {sim::FaultKind::Babble, sim::FaultKind::Xact, sim::FaultKind::Other}) {
        SCOPED_TRACE(sim::FaultName(kind));
        sim::CameraOptions options;
        options.faults.push_back({kind, 0.5});
        EmulatedCamera rig(options);
        ASSERT_TRUE(rig.Open()) << rig.error;
        // A fault on a transfer no URB was waiting for reaches nobody, and a
        // loaded machine leaves some waiting: capture until a recovery ran.
        for (int batch = 0; batch < 20 && rig.device.Counters().resets == 0; ++batch) {
            CaptureExactFrames(rig, 640, 480, 8);
        }
        EXPECT_GE(rig.camera.Counters().faultsInjected[size_t(kind)], 1u);
        // The recovery: the frame pipe aborted (waiting URBs discarded), the
        // port reset (the interface claimed again), the halt cleared.
        usb_test::UsbfsCounters usb = rig.device.Counters();
        EXPECT_GE(usb.discards, 1u);
        EXPECT_GE(usb.resets, 1u);
        EXPECT_GE(usb.clearHalts, 1u);
        EXPECT_EQ(usb.claims, 1 + usb.resets);
        EXPECT_EQ(rig.camera.Counters().portResets, usb.resets);
        EXPECT_TRUE(usb.unknownIoctls.empty());
    }
}

TEST_F(LibusbCameraTest, UnplugWhileStreamingReturnsEveryRequestAndLeavesNothing)
{
    EmulatedCamera rig;
    ASSERT_TRUE(rig.Open()) << rig.error;
    host::CaptureOptions options;
    options.width = 640;
    options.height = 480;
    options.count = 1000;
    size_t delivered = 0;
    options.onFrame = [&](const host::Frame&) {
        if (++delivered == 3) rig.device.Unplug();
        return true;
    };
    host::CaptureResult result = host::Capture(*rig.host, options);
    // "capture requests were not returned at stop" would be reported first.
    EXPECT_EQ(result.error, "camera removed");
    EXPECT_GE(result.delivered, 3u);
    EXPECT_FALSE(rig.host->Bus().Connected());
    EXPECT_NE(rig.host->Bus().Problem().find("left the bus"), std::string::npos) << rig.host->Bus().Problem();
    rig.host.reset();
    EXPECT_EQ(rig.device.UrbsOutstanding(), 0u) << "URBs the driver never reaped";
    // TearDown: no violation, nothing live, no pool left.
}

TEST_F(LibusbCameraTest, ADeviceThatRefusesItsInterfaceFailsBringUpWithTheReason)
{
    usb_test::UsbfsOptions refusing;
    refusing.refuseInterfaces = true;
    EmulatedCamera rig({}, refusing);
    EXPECT_FALSE(rig.Open());
    EXPECT_NE(rig.error.find("camera initialisation failed"), std::string::npos) << rig.error;
    EXPECT_NE(rig.error.find("interface 0 of the camera at 001-005 is busy"), std::string::npos) << rig.error;
    EXPECT_EQ(rig.camera.Counters().commandsReceived, 0u);
}

}  // namespace
