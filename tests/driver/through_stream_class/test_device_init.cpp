// Device initialisation as the bus and the stream class see it: the
// descriptors read, the configuration chosen or refused, what a refusal
// leaves. Run on the linked driver and on the binary.
#include <gtest/gtest.h>

#include "tests/driver/driver_fixture.h"
#include "tests/support/driver_under_test.h"

namespace drivertest {
namespace {

using DeviceInit = DriverTest;

// ------------------------------------------------------------ configuration
// On a processor without SSE2 the stages would die of an invalid opcode at
// the first frame: the camera is refused at once, and the log says why.
TEST_F(DeviceInit, AProcessorWithoutSse2GetsNoCameraAndALoggedReason)
{
    standin::PlayProcessorWithout(PF_XMMI64_INSTRUCTIONS_AVAILABLE);
    ScriptedBus bus(3);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Camera::Create(bus.PhysicalDeviceObject(), &status), nullptr);
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(OneViolationMentioning({"the driver logged an error", "0xC0040003", "0xC00000BB", "value 4"}));
    EXPECT_EQ(bus.Selections(), 0) << "refused before the camera was touched";
}

// The configuration is read twice: 25 bytes for its total length, then the
// total length plus 16.
TEST_F(DeviceInit, DescriptorsAreReadWithTheirLengths)
{
    struct Case {
        int endpoints;
        ULONG fullRead;
        NTSTATUS result;
    };
    const Case cases[] = {
        {3, 9 + 9 + 3 * 7 + 16, STATUS_SUCCESS},
        {2, 9 + 9 + 2 * 7 + 16, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        ScriptedBus bus(c.endpoints);
        NTSTATUS status;
        auto camera = Camera::Create(bus.PhysicalDeviceObject(), &status);
        EXPECT_EQ(status, c.result);
        const auto reads = bus.Descriptors();
        ASSERT_EQ(reads.size(), 3u);
        EXPECT_EQ(reads[0].type, USB_DEVICE_DESCRIPTOR_TYPE);
        EXPECT_EQ(reads[0].length, 18u);
        EXPECT_EQ(reads[1].type, USB_CONFIGURATION_DESCRIPTOR_TYPE);
        EXPECT_EQ(reads[1].length, 25u);
        EXPECT_EQ(reads[2].type, USB_CONFIGURATION_DESCRIPTOR_TYPE);
        EXPECT_EQ(reads[2].length, c.fullRead);
    }
}

// A bare configuration descriptor (wTotalLength 9) is still read again with
// 25 bytes; it has no interface, so there is no camera to drive.
TEST_F(DeviceInit, BareConfigurationIsReadAgainAndRefused)
{
    ScriptedBus bus;
    bus.configDescriptor = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, 0, 0, 1, 0, 0x80, 250};
    NTSTATUS status;
    EXPECT_EQ(Camera::Create(bus.PhysicalDeviceObject(), &status), nullptr);
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    const auto reads = bus.Descriptors();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[2].length, 25u);
    EXPECT_EQ(bus.Selections(), 0);
}

TEST_F(DeviceInit, FewerThanTwoEndpointsIsNoCamera)
{
    for (int endpoints : {0, 1}) {
        ScriptedBus bus(endpoints);
        NTSTATUS status;
        EXPECT_EQ(Camera::Create(bus.PhysicalDeviceObject(), &status), nullptr);
        EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE) << endpoints << " endpoints";
        EXPECT_EQ(bus.Selections(), 0);
        EXPECT_TRUE(standin::LiveAllocations().empty());
        EXPECT_FALSE(support::PipelineStillHeld());
    }
}

TEST_F(DeviceInit, FailedSelectConfigurationEndsInitialisation)
{
    struct Case {
        NTSTATUS submission;
        USBD_STATUS urbStatus;
        NTSTATUS result;
    };
    const Case cases[] = {
        {STATUS_IO_DEVICE_ERROR, USBD_STATUS_STALL_PID, STATUS_IO_DEVICE_ERROR},
        // The submission succeeded but the bus refused the configuration.
        {STATUS_SUCCESS, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
        {STATUS_SUCCESS, USBD_STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        ScriptedBus bus;
        bus.selectStatus = c.submission;
        bus.selectUrbStatus = c.urbStatus;
        NTSTATUS status;
        EXPECT_EQ(Camera::Create(bus.PhysicalDeviceObject(), &status), nullptr);
        EXPECT_EQ(status, c.result);
        EXPECT_TRUE(standin::LiveAllocations().empty());
        EXPECT_FALSE(support::PipelineStillHeld());
    }
}

TEST_F(DeviceInit, FailedDescriptorReadEndsInitialisationWithItsStatus)
{
    FakeCameraOnBus rig;
    rig.device.deviceDescriptor.clear();  // the request stalls
    NTSTATUS status;
    EXPECT_EQ(Camera::Create(rig.bus.PhysicalDeviceObject(), &status), nullptr);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_TRUE(standin::LiveAllocations().empty());
}

// The parser walks wTotalLength bytes, so a second answer that claims more
// than was read must not reach it.
TEST_F(DeviceInit, ConfigurationClaimingMoreThanItsBufferIsRefused)
{
    FakeCameraOnBus rig;
    int configurationReads = 0;
    rig.device.onDescriptor = [&](uint8_t type) {
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && ++configurationReads == 2) {
            rig.device.configDescriptor[2] = 200;
        }
    };
    NTSTATUS status;
    EXPECT_EQ(Camera::Create(rig.bus.PhysicalDeviceObject(), &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(standin::LiveAllocations().empty());
}

}  // namespace
}  // namespace drivertest
