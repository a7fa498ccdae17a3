// The device properties whose answers show through the stream class alone:
// the ids that keep no setting, the video control set. Run on the linked
// driver and on the binary.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "driver/adapter/stream_descriptors.h"
#include "sim/camera_model.h"
#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

// One simulated camera brought up through the stream class.
class DeviceProperties : public DriverTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, since the bus and camera below are built on it.
        // TearDown undoes the steps in reverse.
        DriverTest::SetUp();
        rig_ = std::make_unique<sim::CameraOnBus>();
        // Starts as a failure, so the assertion below passes only if Create itself stores a
        // success.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        camera_ = Camera::Create(rig_->bus.PhysicalDeviceObject(), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The camera was created on the rig's bus device object, so it has to go while that bus
        // still exists.
        camera_.reset();
        rig_.reset();
        DriverTest::TearDown();
    }

    // Dereferences camera_, so it is valid only between a successful SetUp and TearDown; a fatal
    // failure in SetUp keeps the test body from running.
    standin::Device& device() { return *camera_->device; }
    NTSTATUS Set(ULONG id, ULONG value) { return camera_->SetSetting(id, value); }
    ULONG Get(ULONG id, ULONG* returned = nullptr) { return camera_->GetSetting(id, returned); }

    // Declared before camera_, so that implicit destruction, which runs in reverse order, also
    // ends the camera before its bus.
    std::unique_ptr<sim::CameraOnBus> rig_;
    std::unique_ptr<Camera> camera_;
};

TEST_F(DeviceProperties, IdsWithoutASettingReportFourBytesAndKeepTheBuffer)
{
    for (ULONG id : {19u, 20u, 21u, 24u, 25u}) {
        SCOPED_TRACE(id);
        // 99 is accepted but not kept: the read below gives the sentinel instead, while still
        // reporting four bytes.
        ASSERT_EQ(Set(id, 99), STATUS_SUCCESS);
        ULONG returned = 0;
        EXPECT_EQ(Get(id, &returned), kSettingSentinel);
        EXPECT_EQ(returned, 4u);
    }
    // Writing 0 first shows that the 1 read back is not an echo of the value just set.
    ASSERT_EQ(Set(35, 0), STATUS_SUCCESS);
    EXPECT_EQ(Get(35), 1u) << "the probe always reads 1";
}

TEST_F(DeviceProperties, VideoControlSetHasFixedAnswers)
{
    KSPROPERTY_VIDEOCONTROL_CAPS_S caps;
    // The fill makes untouched members recognisable: a ULONG the driver leaves alone still reads
    // 0xEEEEEEEE.
    std::memset(&caps, 0xEE, sizeof caps);
    ULONG returned = 0;
    ASSERT_EQ(device().GetDeviceProperty(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, &caps,
                                         sizeof caps, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(caps.VideoControlCaps, ULONG(KS_VideoControlFlag_FlipVertical));
    EXPECT_EQ(caps.StreamIndex, 0xEEEEEEEEu) << "members other than the answer stay";
    // The count covers the whole structure, not just the member filled in: a 24-byte KSPROPERTY
    // and two ULONGs make 32.
    EXPECT_EQ(returned, 32u);

    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S rate;
    std::memset(&rate, 0xEE, sizeof rate);
    ASSERT_EQ(device().GetDeviceProperty(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE,
                                         &rate, sizeof rate, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(rate.CurrentActualFrameRate, 15);
    EXPECT_EQ(rate.CurrentMaxAvailableFrameRate, 15);
    EXPECT_EQ(rate.RangeIndex, 0xEEEEEEEEu);
    EXPECT_EQ(returned, 56u);

    std::array<uint8_t, 40> rates;
    rates.fill(0xEE);
    // A nonzero start proves that the call itself stores the 0 checked below.
    returned = 99;
    ASSERT_EQ(device().GetDeviceProperty(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES,
                                         rates.data(), ULONG(rates.size()), &returned),
              STATUS_SUCCESS);
    for (uint8_t b : rates) {
        EXPECT_EQ(b, 0xEE);
    }
    EXPECT_EQ(returned, 0u) << "nothing reported";

    KSPROPERTY_VIDEOCONTROL_MODE_S mode;
    std::memset(&mode, 0xEE, sizeof mode);
    mode.Mode = 1;
    EXPECT_EQ(
        device().SetDeviceProperty(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode, sizeof mode),
        STATUS_NOT_IMPLEMENTED);
    // 7 differs from both the refused 1 and the expected 0, so a 0 afterwards must come from the
    // get.
    mode.Mode = 7;
    ASSERT_EQ(device().GetDeviceProperty(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode,
                                         sizeof mode, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(mode.Mode, 0);
    EXPECT_EQ(returned, 32u);
}

}  // namespace
}  // namespace drivertest
