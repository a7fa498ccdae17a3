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
#include "tests/driver/driver_fixture.h"
#include "tests/driver/streaming_fixture.h"

namespace drivertest {
namespace {

constexpr wchar_t kKey[] = L"\\Registry\\Machine\\SOFTWARE\\KESTRANCAM";

struct StoredValue {
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

// The registry as another program sees it, through the same calls.
class RegistryView {
public:
    static void Write(const std::wstring& name, ULONG type, std::vector<uint8_t> data)
    {
        HANDLE key = Open(true);
        ASSERT_NE(key, nullptr);
        UNICODE_STRING valueName = Name(name.c_str());
        EXPECT_EQ(ZwSetValueKey(key, &valueName, 0, type, data.data(), ULONG(data.size())), STATUS_SUCCESS);
        ZwClose(key);
    }
    static void WriteDword(const std::wstring& name, ULONG value)
    {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        Write(name, REG_DWORD, bytes);
    }
    static std::optional<StoredValue> Read(const std::wstring& name)
    {
        HANDLE key = Open(false);
        if (key == nullptr) {
            return std::nullopt;
        }
        UNICODE_STRING valueName = Name(name.c_str());
        std::vector<uint8_t> buffer(512);
        ULONG length = 0;
        const NTSTATUS status =
            ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(), ULONG(buffer.size()), &length);
        ZwClose(key);
        if (status != STATUS_SUCCESS) {
            return std::nullopt;
        }
        const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
        return StoredValue{info->Type, std::vector<uint8_t>(info->Data, info->Data + info->DataLength)};
    }
    // The value as a REG_DWORD of four bytes, or nullopt.
    static std::optional<ULONG> ReadDword(const std::wstring& name)
    {
        std::optional<StoredValue> value = Read(name);
        if (!value || value->type != REG_DWORD || value->data.size() != 4) {
            return std::nullopt;
        }
        ULONG word;
        std::memcpy(&word, value->data.data(), 4);
        return word;
    }

private:
    // Points into s, which must outlive the string.
    static UNICODE_STRING Name(const wchar_t* s)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, s);
        return name;
    }
    static HANDLE Open(bool create)
    {
        UNICODE_STRING name = Name(kKey);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE key = nullptr;
        const NTSTATUS status =
            create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
                   : ZwOpenKey(&key, KEY_READ, &attributes);
        return NT_SUCCESS(status) ? key : nullptr;
    }
};

// The 32 values of a save with the settings of a freshly initialised camera.
const std::map<std::wstring, ULONG> kInitialValues = {
    {L"Exposal", 100},      {L"R_Gain", 500},  {L"B_Gain", 500},   {L"G_Gain", 500},   {L"Contrast", 16},
    {L"CrossX", 0},         {L"CrossY", 0},    {L"VideoModel", 1}, {L"LightModel", 2}, {L"BWPreview", 0},
    {L"CrossLine", 0},      {L"LightAVG", 0},  {L"CrossMid", 0},   {L"OffsetMid", 0},  {L"ClearView", 0},
    {L"ClearViewParam", 0}, {L"Control", 1},   {L"H_Off2048", 0},  {L"V_Off2048", 0},  {L"H_Off1600", 0},
    {L"V_Off1600", 0},      {L"H_Off1280", 0}, {L"V_Off1280", 0},  {L"H_Off1024", 0},  {L"V_Off1024", 0},
    {L"H_Off800", 0},       {L"V_Off800", 0},  {L"H_Off640", 0},   {L"V_Off640", 0},   {L"ColorAdjustType", 0},
    {L"ALL_Gain", 25},      {L"Gamma", 16},
};

std::string Narrow(const std::wstring& s)
{
    return std::string(s.begin(), s.end());
}

// A camera on the fake device, its pin opened and closed by the test: each
// open loads the settings, each close (a stop) saves them.
class SettingsRegistryTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        ResetStoredOffsets();
    }
    void TearDown() override
    {
        Down();
        ResetStoredOffsets();
        DriverTest::TearDown();
    }

    void Up()
    {
        usb_ = std::make_unique<FakeCameraOnBus>(3);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        camera_ = Camera::Create(usb_->bus.PhysicalDeviceObject(), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    void Down()
    {
        stream_.reset();
        camera_.reset();
        usb_.reset();
    }
    void Open(LONG width = 640, LONG height = 480)
    {
        const KS_DATAFORMAT_VIDEOINFOHEADER format = streamtest::VideoFormat(width, height);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        stream_ = camera_->device->OpenStream(0, &format.DataFormat, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    void Close()
    {
        ASSERT_NE(stream_, nullptr);
        EXPECT_EQ(stream_->Close(), STATUS_SUCCESS);
        stream_.reset();
    }

    CameraExtension* ext() { return camera_->Ext(); }
    ULONG Get(ULONG id)
    {
        ULONG value = 0xC0FFEE11;
        EXPECT_EQ(camera_->device->GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, &value, 4), STATUS_SUCCESS);
        return value;
    }
    void Set(ULONG id, ULONG value)
    {
        EXPECT_EQ(camera_->device->SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, &value, 4), STATUS_SUCCESS);
    }
    void ExpectSaved(const std::map<std::wstring, ULONG>& values)
    {
        for (const auto& [name, value] : values) {
            EXPECT_EQ(RegistryView::ReadDword(name), std::optional<ULONG>(value)) << Narrow(name);
        }
    }

    std::unique_ptr<FakeCameraOnBus> usb_;
    std::unique_ptr<Camera> camera_;
    std::unique_ptr<standin::Stream> stream_;
};

TEST_F(SettingsRegistryTest, WithoutAKeyTheInitialValuesStayAndTheFirstStopWritesAll)
{
    Up();
    Open();
    EXPECT_EQ(Get(7), 100u);
    EXPECT_EQ(Get(8), 500u);
    EXPECT_EQ(Get(36), 25u);
    EXPECT_EQ(Get(22), 1u);
    EXPECT_EQ(Get(29), 16u);
    EXPECT_FALSE(RegistryView::Read(L"Exposal").has_value()) << "loading creates nothing";
    Close();
    ASSERT_EQ(kInitialValues.size(), 32u);
    ExpectSaved(kInitialValues);
}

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
    ext()->ClearViewParam = 0xABCD;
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
    ext()->CrossX = 11;
    ext()->CrossY = 22;
    Open();
    EXPECT_EQ(Get(29), 44u) << "the low byte of 300";
    EXPECT_EQ(Pipeline.CurrentGamma, 1.0) << "loading Gamma builds no table";
    EXPECT_EQ(Get(36), 44u);
    EXPECT_EQ(ext()->CommandBlock.Gain[2], 44);
    EXPECT_EQ(Get(3), 1u);
    EXPECT_EQ(ext()->CommandBlock.Control, 3);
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

// A gain whose table yields none is not written: the stored value stays.
TEST_F(SettingsRegistryTest, GainWithoutAValueLeavesTheStoredOne)
{
    RegistryView::WriteDword(L"R_Gain", 1000);
    Up();
    Open();
    EXPECT_EQ(Get(8), 1000u);
    Set(8, 0);
    Set(9, 127250);
    Close();
    EXPECT_EQ(RegistryView::ReadDword(L"R_Gain"), std::optional<ULONG>(1000));
    EXPECT_FALSE(RegistryView::Read(L"B_Gain").has_value()) << "never stored, still absent";
    EXPECT_EQ(RegistryView::ReadDword(L"G_Gain"), std::optional<ULONG>(500));
}

// Loads after the format change overwrite what was set since the last save.
TEST_F(SettingsRegistryTest, FormatChangeReloadsTheSavedState)
{
    RegistryView::WriteDword(L"Contrast", 30);
    Up();
    Open();
    Set(11, 40);
    const KS_DATAFORMAT_VIDEOINFOHEADER format = streamtest::VideoFormat(800, 600);
    ASSERT_EQ(stream_->SetFormat(&format.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(Get(11), 30u);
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
    ResetStoredOffsets();

    standin::Reset(standin::ClockMode::Real);
    standin::SetSystemRoot(systemRoot_);
    standin::SetRegistryStore(store);
    ASSERT_EQ(standin::LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_TRUE(standin::RegistryProblems().empty());
    Up();
    EXPECT_EQ(Get(7), 100u) << "nothing is loaded before a format is applied";
    Open(800, 600);
    EXPECT_EQ(Get(7), 321u);
    EXPECT_EQ(Get(11), 20u);
    EXPECT_EQ(Get(8), 699u);
    EXPECT_EQ(Get(12), 300u);
    EXPECT_EQ(ext()->CommandBlock.OffsetX, 300u);
    Down();
    standin::SetRegistryStore("");
}

// A store whose folder is gone cannot take the new key: nothing is saved,
// the store says why, and the settings stay in use.
TEST_F(SettingsRegistryTest, SaveToAStoreThatCannotBeWrittenStoresNothing)
{
    standin::SetRegistryStore(systemRoot_ + "/gone/registry.store");
    Up();
    Open();
    Set(7, 321);
    Close();
    EXPECT_FALSE(RegistryView::Read(L"Exposal").has_value());
    EXPECT_FALSE(standin::RegistryProblems().empty());
    EXPECT_EQ(Get(7), 321u);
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
    LoadSettings(ext());
    EXPECT_EQ(standin::AllocationFailuresInjected(), 1u);
    EXPECT_EQ(ext()->CommandBlock.Exposal, 100u);
    EXPECT_EQ(ext()->CrossX, 0u);
    LoadSettings(ext());
    EXPECT_EQ(ext()->CommandBlock.Exposal, 999u);
    EXPECT_EQ(ext()->CrossX, 5u);
}

}  // namespace
}  // namespace drivertest
