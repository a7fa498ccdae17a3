// The settings key as the driver and another program see it: a registry
// view through the same calls, the 32 values a first save writes, and a
// fixture whose camera's pin the test opens and closes (each open loads the
// settings, each close, a stop, saves them). Shared by the settings suites
// that go only through the stream class and the registry and those that also
// read the camera record.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/adapter/stream_descriptors.h"
#include "tests/driver/driver_fixture.h"
#include "tests/support/video_format.h"

namespace drivertest {

inline constexpr wchar_t kKey[] = L"\\Registry\\Machine\\SOFTWARE\\KESTRANCAM";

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
inline const std::map<std::wstring, ULONG> kInitialValues = {
    {L"Exposal", 100},      {L"R_Gain", 500},  {L"B_Gain", 500},   {L"G_Gain", 500},   {L"Contrast", 16},
    {L"CrossX", 0},         {L"CrossY", 0},    {L"VideoModel", 1}, {L"LightModel", 2}, {L"BWPreview", 0},
    {L"CrossLine", 0},      {L"LightAVG", 0},  {L"CrossMid", 0},   {L"OffsetMid", 0},  {L"ClearView", 0},
    {L"ClearViewParam", 0}, {L"Control", 1},   {L"H_Off2048", 0},  {L"V_Off2048", 0},  {L"H_Off1600", 0},
    {L"V_Off1600", 0},      {L"H_Off1280", 0}, {L"V_Off1280", 0},  {L"H_Off1024", 0},  {L"V_Off1024", 0},
    {L"H_Off800", 0},       {L"V_Off800", 0},  {L"H_Off640", 0},   {L"V_Off640", 0},   {L"ColorAdjustType", 0},
    {L"ALL_Gain", 25},      {L"Gamma", 16},
};

inline std::string Narrow(const std::wstring& s)
{
    return std::string(s.begin(), s.end());
}

// A camera on the fake device, its pin opened and closed by the test: each
// open loads the settings, each close (a stop) saves them.
class SettingsRegistryTest : public DriverTest {
protected:
    void TearDown() override
    {
        Down();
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
        const KS_DATAFORMAT_VIDEOINFOHEADER format = support::VideoFormat(width, height);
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

}  // namespace drivertest
