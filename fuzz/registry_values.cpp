// Registry values under the driver's settings key: any name among the
// driver's (or another), any type, size and content, stored before the pin
// opens; format application then loads them (LoadSettings), a frame may run
// with what was loaded, and closing the pin saves the settings back.
// After the save every setting the driver writes is a 4-byte REG_DWORD, and
// a second open and close (load and save of what was saved) changes
// nothing but a gain, which a third one leaves as it is: the saved settings
// are stable.
//
// Input: U8 setup, then values until the input ends (at most kMaxValues).
//   setup bits 0-1: offered format the pin opens with
//   setup bit 2:    run a frame after the open
//   setup bit 3:    open and close a second time and compare
//   setup bit 4:    the key is created with its name in other letter case
// One value: U8 name, U8 type, U8 size, [U32 type], [U16 size], [U8 name
// length, name bytes], then size data bytes (zeros past the input's end).
//   name: 0..253 one of the driver's names (modulo their count); 254: the
//         name's bytes follow; 255: the empty name
//   type: 0 REG_DWORD, 1 REG_SZ, 2 REG_BINARY, 3 REG_QWORD, 4 REG_NONE,
//         5..254 the byte itself, 255: the U32 that follows
//   size: 0..239 as it is; 240..255: the U16 that follows
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/harnesses.h"

namespace {

using fuzzrig::Fail;

constexpr size_t kMaxValues = 48;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_QWORD = 11;
constexpr ULONG REG_NONE = 0;

constexpr wchar_t kSettingsKeyOtherCase[] = L"\\REGISTRY\\machine\\Software\\kestrancam";

using fuzzrig::StoredValue;

bool IsGain(const std::wstring& name)
{
    return name == L"R_Gain" || name == L"G_Gain" || name == L"B_Gain";
}

HANDLE CreateSettingsKey(const wchar_t* path)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    ULONG disposition = 0;
    const NTSTATUS status =
        ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    if (!NT_SUCCESS(status)) {
        Fail("the settings key could not be created (status " + std::to_string(status) + ")");
    }
    return key;
}

void StoreValues(fuzzrig::Reader& in, bool otherCase)
{
    HANDLE key = CreateSettingsKey(otherCase ? kSettingsKeyOtherCase : fuzzrig::kSettingsKey);
    for (size_t n = 0; n < kMaxValues && in.Left() > 0; ++n) {
        const uint8_t nameByte = in.U8();
        const uint8_t typeByte = in.U8();
        const uint8_t sizeByte = in.U8();
        ULONG type = typeByte;
        switch (typeByte) {
        case 0:
            type = REG_DWORD;
            break;
        case 1:
            type = REG_SZ;
            break;
        case 2:
            type = REG_BINARY;
            break;
        case 3:
            type = REG_QWORD;
            break;
        case 4:
            type = REG_NONE;
            break;
        case 255:
            type = in.U32();
            break;
        default:
            break;
        }
        const ULONG size = sizeByte < 240 ? sizeByte : in.U16();
        std::wstring name;
        if (nameByte == 254) {
            for (uint8_t c : in.Bytes(in.U8())) {
                name += wchar_t(c);
            }
        } else if (nameByte != 255) {
            name = fuzzrig::kSettingNames[nameByte % fuzzrig::kSettingNames.size()];
        }
        std::vector<uint8_t> data = in.Bytes(size);
        data.resize(size);
        UNICODE_STRING valueName = fuzzrig::CountedString(name);
        // Refusals (a name or size the registry does not take) are the
        // registry's business; the driver then finds the value missing.
        ZwSetValueKey(key, &valueName, 0, type, data.data(), size);
    }
    ZwClose(key);
}

// One open (the settings load) and close (the save) of the pin.
void OpenAndClose(fuzzrig::Camera& camera, const fuzzrig::FrameSize& frame, bool runFrame)
{
    fuzzrig::Pin pin(camera);
    const KS_DATAFORMAT_VIDEOINFOHEADER format = fuzzrig::VideoFormat(frame.width, frame.height);
    if (!pin.Open(&format.DataFormat)) {
        Fail("an offered format was refused at open");
    }
    if (runFrame) {
        pin.StartRunning();
        const uint32_t w = uint32_t(frame.width);
        const uint32_t h = uint32_t(frame.height);
        const auto request = pin.Submit(w * h * 3);
        pin.SendFrame(fuzzrig::PatternBytes(size_t(w) * h, 7), w, h);
        if (pin.RunFrameWork()) {
            fuzzrig::Pin::ExpectDelivered(*request, w * h * 3);
        }
    }
    pin.Close();
}

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

std::string Describe(const StoredValue& value)
{
    if (value.status != STATUS_SUCCESS) {
        return "missing";
    }
    std::string text = "type " + std::to_string(value.type) + " data";
    char hex[4];
    for (uint8_t b : value.data) {
        std::snprintf(hex, sizeof hex, " %02x", b);
        text += hex;
    }
    return text;
}

void CheckSaved(const std::map<std::wstring, StoredValue>& saved)
{
    for (const auto& [name, value] : saved) {
        // A gain whose table yields none is not written: what was there stays.
        if (IsGain(name)) {
            continue;
        }
        if (value.status != STATUS_SUCCESS || value.type != REG_DWORD || value.data.size() != 4) {
            Fail("after a save \"" + Narrow(name) + "\" is not a 4-byte REG_DWORD (status " +
                 std::to_string(value.status) + ", type " + std::to_string(value.type) + ", " +
                 std::to_string(value.data.size()) + " bytes)");
        }
    }
}

fuzzrig::Seeds MakeSeeds()
{
    using fuzzrig::Writer;
    fuzzrig::Seeds seeds;
    auto dword = [](Writer& w, uint8_t name, uint32_t value) { w.U8(name).U8(0).U8(4).U32(value); };
    {
        // The examples of odd stored values: a gamma index past the table,
        // a gain that drifts once, low bytes of wider values.
        Writer w;
        w.U8(3 | 4 | 8);
        dword(w, 0, 300);         // Gamma
        dword(w, 3, 700);         // R_Gain
        dword(w, 6, 300);         // ALL_Gain
        dword(w, 12, 7);          // LightAVG
        dword(w, 19, 3);          // Control
        dword(w, 30, 99);         // H_Off2048
        dword(w, 28, 5000);       // H_Off640
        dword(w, 11, 1);          // CrossLine
        dword(w, 8, 0xFFFFFFFF);  // CrossX
        dword(w, 18, 261);        // VideoModel
        seeds.emplace_back("documented_oddities_640", w.Take());
    }
    {
        // Other types and sizes under the driver's names.
        Writer w;
        w.U8(2 | 4 | 8 | 16);
        w.U8(2).U8(1).U8(6).Bytes(L"12", 6);          // Exposal as REG_SZ
        w.U8(4).U8(2).U8(1).U8(0x80);                 // G_Gain, one byte
        w.U8(5).U8(3).U8(8).U64(0x1122334455667788);  // B_Gain as REG_QWORD
        w.U8(7).U8(4).U8(0);                          // Contrast, no data
        w.U8(15).U8(255).U32(0xDEADBEEF).U8(240).U16(200).Bytes(std::vector<uint8_t>(200, 0xAB).data(), 200);
        w.U8(254).U8(0).U8(4).U8(5).Bytes("Gamma", 5).U32(24);  // a name in bytes
        w.U8(255).U8(0).U8(4).U32(1);                           // the empty name
        seeds.emplace_back("types_and_sizes_800", w.Take());
    }
    {
        Writer w;
        w.U8(0 | 8);
        dword(w, 3, 0);
        dword(w, 4, 127250);
        dword(w, 5, 0x80000000u);
        dword(w, 14, 1);
        dword(w, 15, 1);
        seeds.emplace_back("gains_without_result_1280", w.Take());
    }
    return seeds;
}

void RunInput(fuzzrig::Camera& camera, const uint8_t* data, size_t size)
{
    fuzzrig::Reader in(data, size);
    const uint8_t setup = in.U8();
    const fuzzrig::FrameSize frame = fuzzrig::kOfferedSizes[setup & 3];
    const bool runFrame = (setup & 4) != 0;
    const bool twice = (setup & 8) != 0;

    StoreValues(in, (setup & 16) != 0);
    {
        OpenAndClose(camera, frame, runFrame);
        const auto saved = fuzzrig::SettingsValues();
        CheckSaved(saved);
        if (twice) {
            OpenAndClose(camera, frame, runFrame);
            const auto again = fuzzrig::SettingsValues();
            bool gainMoved = false;
            for (const auto& [name, value] : saved) {
                if (again.at(name) == value) {
                    continue;
                }
                // The table round trip of a few gains (1, and some near 15,600
                // and 31,200) moves twice before it settles: 1, 2, 4.
                if (IsGain(name)) {
                    gainMoved = true;
                    continue;
                }
                Fail("\"" + Narrow(name) + "\" changed when the saved settings were loaded and saved again: " +
                     Describe(value) + " became " + Describe(again.at(name)));
            }
            if (gainMoved) {
                OpenAndClose(camera, frame, runFrame);
                const auto third = fuzzrig::SettingsValues();
                for (const auto& [name, value] : again) {
                    if (!(third.at(name) == value)) {
                        Fail("\"" + Narrow(name) + "\" still changes at the third load and save: " + Describe(value) +
                             " became " + Describe(third.at(name)));
                    }
                }
            }
        }
    }
}

}  // namespace

const fuzzrig::CameraHarness fuzzharness::kRegistryValues{"registry_values", MakeSeeds, RunInput};
