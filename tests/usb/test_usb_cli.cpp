// bayercam with --device usb, run as a user runs it, against the simulated
// camera emulated under umockdev in this test program: the tool inherits the
// preload library and the testbed, so its libusb finds the device and its
// usbfs ioctls come here.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "platform/standin.h"
#include "sim/camera_model.h"
#include "tests/tools/cli_fixture.h"
#include "tests/usb/usbfs_device.h"

namespace {

using cli_test::ReadText;
namespace fs = std::filesystem;

class UsbCli : public cli_test::BayercamCli {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(usb_test::UnderUmockdev()) << "run this program under umockdev-wrapper";
        cli_test::BayercamCli::SetUp();
        standin::Reset(standin::ClockMode::Real);  // the camera paces its frames in real time
    }
    void TearDown() override
    {
        Remove();
        cli_test::BayercamCli::TearDown();
    }
    void Remove()
    {
        if (camera_) camera_->Detach();
        device_.reset();
        camera_.reset();
    }
    void Attach(sim::CameraOptions options = {}, usb_test::UsbfsOptions usbOptions = {})
    {
        camera_ = std::make_unique<sim::CameraModel>(std::move(options));
        device_ = std::make_unique<usb_test::UsbfsDevice>(*camera_, usbOptions);
        camera_->Attach(*device_);
    }
    // Every file of the folder, by name.
    std::map<std::string, std::string> Files(const std::string& folder)
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir_ / folder))
            files[entry.path().filename().string()] = ReadText(entry.path());
        return files;
    }

    std::unique_ptr<sim::CameraModel> camera_;
    std::unique_ptr<usb_test::UsbfsDevice> device_;
};

TEST_F(UsbCli, CaptureThroughLibusbWritesThePicturesOfTheStandInPath)
{
    // Without noise every frame of the chart is the same raw frame, so the
    // pictures of the two captures must all be one.
    sim::CameraOptions options;
    options.sensor.noise = 0;
    Attach(options);
    cli_test::ToolRun usb =
        Bayercam({"--device", "usb", "capture", "--format", "800x600", "--count", "3", "-o", "usb"});
    ASSERT_EQ(usb.exitCode, 0) << usb.err;
    EXPECT_NE(usb.out.find("delivered 3, written 3"), std::string::npos) << usb.out;
    cli_test::ToolRun standIn =
        Bayercam({"capture", "--camera", "noise=0", "--format", "800x600", "--count", "3", "-o", "sim"});
    ASSERT_EQ(standIn.exitCode, 0) << standIn.err;

    std::map<std::string, std::string> usbFiles = Files("usb"), simFiles = Files("sim");
    ASSERT_EQ(usbFiles.size(), 3u);
    ASSERT_EQ(simFiles.size(), 3u);
    const std::string& picture = simFiles.begin()->second;
    ASSERT_GT(picture.size(), 1000u);
    for (const auto& [name, bytes] : usbFiles) EXPECT_TRUE(bytes == picture) << name << " differs";
    for (const auto& [name, bytes] : simFiles) EXPECT_TRUE(bytes == picture) << name << " differs";
}

TEST_F(UsbCli, DevicesListsTheCameraWithItsEndpoints)
{
    Attach();
    cli_test::ToolRun run = Bayercam({"devices"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("001-005   ba7e:ca01  01 bulk out, 82 bulk in, 83 bulk in   <- the camera's layout"),
              std::string::npos)
        << run.out;
}

TEST_F(UsbCli, NoPermissionNamesTheUdevRuleThatGivesIt)
{
    if (geteuid() != 0) GTEST_SKIP() << "runs the tool as another user, which needs root";
    Attach();
    // As nobody, who may read the mocked /sys but not write to the device
    // node (root's, mode 0644), as on a machine without the rule. The
    // testbed's own sockets stay open to all: libusb's udev monitor binds
    // one in the testbed, and umockdev's preload ends a program that cannot
    // reach the ioctl socket of a node.
    const std::string testbed = std::getenv("UMOCKDEV_DIR");
    ASSERT_EQ(chmod(testbed.c_str(), 0777), 0);
    ASSERT_EQ(chmod((testbed + "/ioctl/dev/bus/usb/001/005").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    cli_test::Launch launch;
    launch.args = {"--device", "usb", "formats"};
    launch.user = 65534;
    cli_test::ToolRun run = Run(launch);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("no permission to open /dev/bus/usb/001/005 (USB device ba7e:ca01)"), std::string::npos)
        << run.err;
    // The rule is the one of the rules file, with the camera's IDs.
    std::string rule;
    std::istringstream rules(ReadText(fs::path(BAYERCAM_SOURCE_DIR) / "linux/70-bayercam.rules"));
    for (std::string line; std::getline(rules, line);)
        if (!line.empty() && line[0] != '#') rule = line;
    ASSERT_NE(rule.find("\"ffff\""), std::string::npos);
    rule.replace(rule.find("\"ffff\""), 6, "\"ba7e\"");
    rule.replace(rule.find("\"ffff\""), 6, "\"ca01\"");
    EXPECT_NE(run.err.find("\n  " + rule + "\n"), std::string::npos) << run.err;
}

TEST_F(UsbCli, AChosenDeviceThatCannotServeSaysWhy)
{
    struct Case {
        bool refuseInterfaces;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {false, {"--device", "usb:1234:5678", "formats"}, 1, "no USB device 1234:5678 is attached"},
        {false, {"--device", "usb:9-9", "formats"}, 1, "no USB device is attached at bus 9 address 9"},
        {false, {"--device", "usb:001-005", "formats"}, 0, "1280x1024"},
        {false, {"--device", "usb:ba7e:ca01", "get", "Contrast"}, 0, "Contrast"},
        {true, {"--device", "usb", "formats"}, 1, "interface 0 of the camera at 001-005 is busy"},
        {false, {"--device", "usb", "capture", "--camera", "fps=20"}, 2, "leave them out with --device"},
        {false, {"--device", "usb:1:2:3", "formats"}, 2, "expected --device usb, usb:VID:PID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        usb_test::UsbfsOptions usbOptions;
        usbOptions.refuseInterfaces = c.refuseInterfaces;
        Attach({}, usbOptions);
        cli_test::ToolRun run = Bayercam(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE((run.out + run.err).find(c.message), std::string::npos) << run.out << run.err;
        EXPECT_EQ(run.err.find("driver check failed"), std::string::npos) << run.err;
        Remove();
    }
}

TEST_F(UsbCli, ADriverFaultOnARealCameraEndsWithTheDriverFaultStatus)
{
    struct Case {
        const char* binary;
        std::vector<std::string> args;
        std::string finding;
    };
    const Case cases[] = {
        {BAYERCAM_PLANTED_LEAKEDPOOL,
         {"--device", "usb", "capture", "--format", "800x600", "--count", "2", "-o", "usb"},
         "leak: 96 bytes of pool tagged 'Leak'"},
        {BAYERCAM_PLANTED_TIMERLEFTARMED, {"--device", "usb", "formats"}, " set at planted/planted_driver_fault.cpp:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Attach();
        cli_test::Launch launch{c.args};
        launch.binary = c.binary;
        cli_test::ToolRun run = Run(launch);
        EXPECT_EQ(run.exitCode, cli_test::kDriverFaultExit) << run.err;
        EXPECT_NE(run.err.find("bayercam: driver check failed: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.finding), std::string::npos) << run.err;
        Remove();
    }
}

}  // namespace
