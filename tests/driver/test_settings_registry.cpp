// Settings persistence: what the first stop writes, how stored values of
// any type, size or range load and are saved back, a setting surviving a
// restart of the whole stand-in, and the loads and saves that cannot run.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/adapter/adapter.h"
#include "driver/adapter/stream_descriptors.h"
#include "driver/controls/controls.h"
#include "driver/usb/camera_transfers.h"
#include "tests/driver/through_stream_class/settings_registry_fixture.h"
#include "tests/support/driver_under_test.h"

namespace drivertest {
namespace {

TEST_F(SettingsRegistryTest, ChangedSettingsAreSavedWithTheirConversions)
{
    Up();
    Open(800, 600);
    Set(7, 321);  // Exposal
    Set(8, 700);  // R_Gain: saved as the table gives it back
    Set(10, 250);
    Set(11, 20);          // Contrast
    Set(2, 1);            // BWPreview
    Set(3, 7);            // LightAVG: a flag in the registry
    Set(14, 0x12345678);  // CrossX
    Set(12, 300);         // HOffset, remembered for 800
    Set(13, 10);
    Set(29, 300);  // Gamma index as written
    Set(36, 40);
    Set(22, 0);
    camera_->Ext()->ClearViewParam = 0xABCD;
    Close();
    std::map<std::wstring, ULONG> expected = kInitialValues;
    expected[L"Exposal"] = 321;
    expected[L"R_Gain"] = 699;
    expected[L"G_Gain"] = 250;
    expected[L"Contrast"] = 20;
    expected[L"BWPreview"] = 1;
    expected[L"LightAVG"] = 1;
    expected[L"CrossX"] = 0x12345678;
    expected[L"H_Off800"] = 300;
    expected[L"V_Off800"] = 10;
    expected[L"Gamma"] = 300;
    expected[L"ALL_Gain"] = 40;
    expected[L"Control"] = 0;
    expected[L"ClearViewParam"] = 0xABCD;
    ExpectSaved(expected);
}

// Stored values of another type, size or range load by their first data
// bytes (a shorter value zero-extended, never with bytes of the value read
// before it) and are saved back as the setting then holds them.
TEST_F(SettingsRegistryTest, OddValuesLoadByTheirFirstBytes)
{
    RegistryView::WriteDword(L"Gamma", 300);
    RegistryView::WriteDword(L"ALL_Gain", 300);
    RegistryView::WriteDword(L"LightAVG", 7);
    RegistryView::WriteDword(L"Control", 3);
    RegistryView::WriteDword(L"H_Off2048", 300);
    RegistryView::WriteDword(L"V_Off2048", 5);
    RegistryView::WriteDword(L"R_Gain", 700);
    RegistryView::WriteDword(L"ColorAdjustType", 0xAABBCCDD);  // queried just before Exposal
    RegistryView::Write(L"Exposal", REG_BINARY, {0x05});
    RegistryView::Write(L"Contrast", REG_SZ, {'A', 0, 0, 0});
    RegistryView::Write(L"VideoModel", 11 /* REG_QWORD */, {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    RegistryView::Write(L"CrossX", REG_BINARY, {});
    RegistryView::Write(L"CrossY", REG_BINARY, std::vector<uint8_t>(123, 9));      // does not fit the answer buffer
    RegistryView::Write(L"LightModel", REG_BINARY, std::vector<uint8_t>(122, 3));  // just fits

    Up();
    camera_->Ext()->CrossX = 11;
    camera_->Ext()->CrossY = 22;
    Open();
    EXPECT_EQ(Get(29), 44u) << "the low byte of 300";
    EXPECT_EQ(Pipeline.CurrentGamma, 1.0) << "loading Gamma builds no table";
    EXPECT_EQ(Get(36), 44u);
    EXPECT_EQ(camera_->Ext()->CommandBlock.Gain[2], 44);
    EXPECT_EQ(Get(3), 1u);
    EXPECT_EQ(camera_->Ext()->CommandBlock.Control, 3);
    EXPECT_EQ(Get(22), 1u);
    EXPECT_EQ(Globals.H_Off2048, 0u) << "never loaded";
    EXPECT_EQ(Get(8), 699u);
    EXPECT_EQ(Get(37), 0xAABBCCDDu);
    EXPECT_EQ(Get(7), 5u) << "one data byte, zero-extended";
    EXPECT_EQ(Get(11), 0x41u) << "the first byte of a string";
    EXPECT_EQ(Get(6), 3u);
    EXPECT_EQ(Get(14), 11u) << "a value without data loads nothing";
    EXPECT_EQ(Get(15), 22u) << "a value too long for the answer loads nothing";
    EXPECT_EQ(Get(5), 3u);
    Close();

    std::map<std::wstring, ULONG> expected = kInitialValues;
    expected[L"Gamma"] = 44;
    expected[L"ALL_Gain"] = 44;
    expected[L"LightAVG"] = 1;
    expected[L"Control"] = 3;
    expected[L"H_Off2048"] = 0;
    expected[L"V_Off2048"] = 0;
    expected[L"R_Gain"] = 699;
    expected[L"ColorAdjustType"] = 0xAABBCCDD;
    expected[L"Exposal"] = 5;
    expected[L"Contrast"] = 'A';
    expected[L"VideoModel"] = 3;
    expected[L"CrossX"] = 11;
    expected[L"CrossY"] = 22;
    expected[L"LightModel"] = 3;
    ExpectSaved(expected);

    // A second load and save changes nothing more.
    Open();
    Close();
    ExpectSaved(expected);
}

// The whole stand-in goes and comes back on the same store file, as a new
// process would; the driver's globals start as at load.
TEST_F(SettingsRegistryTest, SettingSurvivesARestart)
{
    const std::string store = systemRoot_ + "/registry.store";
    standin::SetRegistryStore(store);
    Up();
    Open(800, 600);
    Set(7, 321);
    Set(11, 20);
    Set(8, 700);
    Set(12, 300);
    Close();
    Down();
    support::ResetDriverStatics();

    standin::Reset(standin::ClockMode::Real);
    standin::SetSystemRoot(systemRoot_);
    standin::SetRegistryStore(store);
    ASSERT_EQ(standin::LoadDriver(support::TheDriverUnderTest().entry), STATUS_SUCCESS);
    ASSERT_TRUE(standin::RegistryProblems().empty());
    Up();
    EXPECT_EQ(Get(7), 100u) << "nothing is loaded before a format is applied";
    Open(800, 600);
    EXPECT_EQ(Get(7), 321u);
    EXPECT_EQ(Get(11), 20u);
    EXPECT_EQ(Get(8), 699u);
    EXPECT_EQ(Get(12), 300u);
    EXPECT_EQ(camera_->Ext()->CommandBlock.OffsetX, 300u);
    Down();
    standin::SetRegistryStore("");
}

// Uninitialising with the pin open stops twice (the device, then the pin it
// shuts down); the settings of that moment are what the registry holds.
TEST_F(SettingsRegistryTest, UninitialiseWithThePinOpenSaves)
{
    Up();
    Open(800, 600);
    Set(7, 4321);
    Set(12, 100);
    ASSERT_EQ(camera_->device->SendAdapterRequest(SRB_UNINITIALIZE_DEVICE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Globals.PipelineOwner, nullptr);
    std::map<std::wstring, ULONG> expected = kInitialValues;
    expected[L"Exposal"] = 4321;
    expected[L"H_Off800"] = 100;
    ExpectSaved(expected);
    Down();  // the pin's close and a second uninitialise find nothing left to do
}

// Without the answer buffer nothing is loaded.
TEST_F(SettingsRegistryTest, LoadWithoutMemoryLoadsNothing)
{
    RegistryView::WriteDword(L"Exposal", 999);
    RegistryView::WriteDword(L"CrossX", 5);
    Up();
    standin::FailAllocationNumber(1);
    LoadSettings(camera_->Ext());
    EXPECT_EQ(standin::AllocationFailuresInjected(), 1u);
    EXPECT_EQ(camera_->Ext()->CommandBlock.Exposal, 100u);
    EXPECT_EQ(camera_->Ext()->CrossX, 0u);
    LoadSettings(camera_->Ext());
    EXPECT_EQ(camera_->Ext()->CommandBlock.Exposal, 999u);
    EXPECT_EQ(camera_->Ext()->CrossX, 5u);
}

}  // namespace
}  // namespace drivertest
