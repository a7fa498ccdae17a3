// The 38 settings through the private property set and the registry across
// a restart of the platform: what bayercam.sys stores and reads back is what
// the Linux build of the same sources stores and reads back.
#include <gtest/gtest.h>

#include "host/capture_graph.h"
#include "host/settings_table.h"
#include "sim/camera_model.h"
#include "tests/binary/binary_in_host.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/verified_test.h"

namespace {

class BinarySettings : public VerifiedTest {
protected:
    BinarySettings() : VerifiedTest(standin::ClockMode::Real) {}
    void TearDown() override
    {
        UseBinaryInHost();
        VerifiedTest::TearDown();
    }
};

// Every setting as the driver reads it back: nullopt where it writes none.
using Readings = std::vector<std::pair<std::string, std::optional<uint32_t>>>;

// The pin at 1280x1024: its format application loads the stored settings,
// its close stores them.
std::unique_ptr<standin::Stream> OpenPin(host::Camera& camera)
{
    std::string error;
    std::vector<uint8_t> format = host::IntersectFormat(camera, 1280, 1024, &error);
    EXPECT_FALSE(format.empty()) << error;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto pin = camera.Device().OpenStream(0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return pin;
}

// Writes a value off the default to every stored setting and closes the
// pin; then restarts the platform on the same state and reads all of them
// with the pin open again.
Readings StoreAndReadBack(const std::string& statePath)
{
    const host::StateFolder state{statePath};
    standin::UsbBusOptions bus;
    bus.inlineCompletion = true;
    Readings readings;
    for (bool store : {true, false}) {
        host::StartPlatform(state, standin::ClockMode::Real);
        sim::CameraModel model;
        std::string error;
        std::unique_ptr<host::Camera> camera = host::Camera::Open(model, bus, &error);
        EXPECT_NE(camera, nullptr) << error;
        if (!camera) return {};
        model.Attach(camera->StandInBus());
        std::unique_ptr<standin::Stream> pin = OpenPin(*camera);
        for (const host::SettingInfo& setting : host::Settings()) {
            if (store && setting.stored && host::Writable(setting)) {
                const int64_t value = setting.defaultValue == setting.maximum ? setting.minimum : setting.maximum;
                EXPECT_EQ(camera->SetSetting(setting.id, uint32_t(value)), STATUS_SUCCESS) << setting.name;
            }
            uint32_t value = 0;
            if (!store) {
                const bool read = NT_SUCCESS(camera->GetSetting(setting.id, &value));
                readings.emplace_back(setting.name, read ? std::optional<uint32_t>(value) : std::nullopt);
            }
        }
        if (pin) {
            EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        }
        pin.reset();
        model.Detach();
    }
    return readings;
}

TEST_F(BinarySettings, WhatTheBinaryStoresAndReadsBackIsWhatTheLinuxBuildDoes)
{
    support::TemporaryFolder binaryState("bayercam-binary-settings"), linkedState("bayercam-linked-settings");
    host::UseDriver(nullptr, nullptr);
    const Readings linked = StoreAndReadBack(linkedState.Path());
    UseBinaryInHost();
    const Readings binary = StoreAndReadBack(binaryState.Path());
    ASSERT_EQ(binary.size(), host::Settings().size());
    EXPECT_EQ(binary, linked);
    // The values written came back, not the defaults (for most: the driver
    // keeps some of them as another value).
    size_t written = 0, restored = 0;
    for (size_t i = 0; i < host::Settings().size(); ++i) {
        const host::SettingInfo& setting = host::Settings()[i];
        if (!setting.stored || !host::Writable(setting)) continue;
        ++written;
        restored += binary[i].second && int64_t(*binary[i].second) != setting.defaultValue;
    }
    EXPECT_GT(2 * restored, written) << restored << " of " << written;
}

}  // namespace
