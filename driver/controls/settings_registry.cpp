// LoadSettings and SaveSettings: the persisted settings as REG_DWORD values
// under one key.
//
// LoadSettings runs inside format application, SaveSettings at the end of
// every StopStreaming; both at PASSIVE_LEVEL, neither under a lock of the
// caller. A property set arriving meanwhile may or may not be in the saved
// state, and may be overwritten by a load. The command block fields, the
// channel tables and Gamma are touched under the command lock, as by the
// property handlers.
#include "driver/adapter/floating_point.h"
#include "driver/controls/controls.h"
#include "driver/pipeline/gain_gamma_tables.h"
#include "driver/usb/camera_transfers.h"

namespace {

constexpr WCHAR kSettingsKey[] = L"\\Registry\\Machine\\SOFTWARE\\KESTRANCAM";

// Answers of ZwQueryValueKey: the 12-byte header and up to 122 data bytes.
// A value with more data does not fit and is not loaded.
constexpr ULONG kQueryBufferBytes = 134;

// ------------------------------------------------------------------- load
VOID StoreExposal(CameraExtension* ext, ULONG value)
{
    LockCommandBlock(ext);
    ext->CommandBlock.Exposal = value;
    UnlockCommandBlock(ext);
}

VOID StoreAllGain(CameraExtension* ext, ULONG value)
{
    LockCommandBlock(ext);
    CameraCommand& block = ext->CommandBlock;
    block.Gain[0] = block.Gain[1] = block.Gain[2] = static_cast<UCHAR>(value & 0xFF);
    UnlockCommandBlock(ext);
}

VOID StoreControl(CameraExtension* ext, ULONG value)
{
    LockCommandBlock(ext);
    ext->CommandBlock.Control = static_cast<UCHAR>(value & 0xFF);
    UnlockCommandBlock(ext);
}

VOID StoreGain(CameraExtension* ext, uint8_t* table, ULONG value)
{
    LockCommandBlock(ext);
    WithFloatingPoint([&] { BuildGainTable(table, static_cast<int32_t>(value)); });
    UnlockCommandBlock(ext);
}

// Only the index: GammaLut keeps its contents until the gamma property is
// next written.
VOID StoreGamma(CameraExtension* ext, ULONG value)
{
    LockCommandBlock(ext);
    Pipeline.Gamma = value & 0xFF;
    UnlockCommandBlock(ext);
}

ULONG Flag(ULONG value)
{
    return value != 0 ? 1 : 0;
}

struct LoadedValue {
    PCWSTR name;
    // value: the value's first four data bytes, little-endian; a low-byte
    // setting takes its bits 0..7, the first data byte.
    VOID (*store)(CameraExtension* ext, ULONG value);
};

// In the order they are queried.
const LoadedValue kLoadedValues[] = {
    {L"Gamma", StoreGamma},
    {L"ColorAdjustType", [](CameraExtension* ext, ULONG v) { ext->ColorAdjustType = v; }},
    {L"Exposal", StoreExposal},
    {L"R_Gain", [](CameraExtension* ext, ULONG v) { StoreGain(ext, Pipeline.RedLut, v); }},
    {L"G_Gain", [](CameraExtension* ext, ULONG v) { StoreGain(ext, Pipeline.GreenLut, v); }},
    {L"B_Gain", [](CameraExtension* ext, ULONG v) { StoreGain(ext, Pipeline.BlueLut, v); }},
    {L"ALL_Gain", StoreAllGain},
    {L"Contrast", [](CameraExtension* ext, ULONG v) { ext->Contrast = static_cast<UCHAR>(v & 0xFF); }},
    {L"CrossX", [](CameraExtension* ext, ULONG v) { ext->CrossX = v; }},
    {L"CrossY", [](CameraExtension* ext, ULONG v) { ext->CrossY = v; }},
    {L"BWPreview", [](CameraExtension* ext, ULONG v) { ext->BWPreview = Flag(v); }},
    {L"CrossLine", [](CameraExtension* ext, ULONG v) { ext->CrossLine = Flag(v); }},
    {L"LightAVG", [](CameraExtension* ext, ULONG v) { ext->LightAVG = Flag(v); }},
    {L"CrossMid", [](CameraExtension* ext, ULONG v) { ext->CrossMid = Flag(v); }},
    {L"OffsetMid", [](CameraExtension* ext, ULONG v) { ext->OffsetMid = Flag(v); }},
    {L"ClearView", [](CameraExtension* ext, ULONG v) { ext->ClearView = Flag(v); }},
    {L"ClearViewParam", [](CameraExtension* ext, ULONG v) { ext->ClearViewParam = v; }},
    {L"LightModel", [](CameraExtension* ext, ULONG v) { ext->LightModel = static_cast<UCHAR>(v & 0xFF); }},
    {L"VideoModel", [](CameraExtension* ext, ULONG v) { ext->VideoModel = static_cast<UCHAR>(v & 0xFF); }},
    {L"Control", StoreControl},
    {L"H_Off1600", [](CameraExtension*, ULONG v) { Globals.H_Off1600 = v; }},
    {L"V_Off1600", [](CameraExtension*, ULONG v) { Globals.V_Off1600 = v; }},
    {L"H_Off1280", [](CameraExtension*, ULONG v) { Globals.H_Off1280 = v; }},
    {L"V_Off1280", [](CameraExtension*, ULONG v) { Globals.V_Off1280 = v; }},
    {L"H_Off1024", [](CameraExtension*, ULONG v) { Globals.H_Off1024 = v; }},
    {L"V_Off1024", [](CameraExtension*, ULONG v) { Globals.V_Off1024 = v; }},
    {L"H_Off800", [](CameraExtension*, ULONG v) { Globals.H_Off800 = v; }},
    {L"V_Off800", [](CameraExtension*, ULONG v) { Globals.V_Off800 = v; }},
    {L"H_Off640", [](CameraExtension*, ULONG v) { Globals.H_Off640 = v; }},
    {L"V_Off640", [](CameraExtension*, ULONG v) { Globals.V_Off640 = v; }},
};

VOID InitSettingsKeyAttributes(UNICODE_STRING* name, OBJECT_ATTRIBUTES* attributes)
{
    RtlInitUnicodeString(name, kSettingsKey);
    // Opened in the thread of the application whose request stores or loads
    // the settings: a kernel handle, out of the application's reach.
    InitializeObjectAttributes(attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
}

// Reads one value into *value; FALSE when it is missing, does not fit or has
// no data. The type is not examined. A value shorter than four bytes is
// taken zero-extended: the buffer is cleared before each query, and no byte
// past DataLength is used.
BOOLEAN QueryValue(HANDLE key, PCWSTR valueName, KEY_VALUE_PARTIAL_INFORMATION* info, ULONG* value)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    RtlZeroMemory(info, kQueryBufferBytes);
    ULONG resultLength = 0;
    if (ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, kQueryBufferBytes, &resultLength) !=
        STATUS_SUCCESS) {
        return FALSE;
    }
    constexpr ULONG kMaxData = kQueryBufferBytes - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    ULONG length = info->DataLength < kMaxData ? info->DataLength : kMaxData;
    if (length == 0) {
        return FALSE;
    }
    if (length > sizeof(ULONG)) {
        length = sizeof(ULONG);
    }
    ULONG word = 0;
    for (ULONG i = 0; i < length; ++i) {
        word |= static_cast<ULONG>(info->Data[i]) << (8 * i);
    }
    *value = word;
    return TRUE;
}

// ------------------------------------------------------------------- save
VOID WriteValue(HANDLE key, PCWSTR valueName, ULONG value)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value));
}

// A table that yields no gain (built for 0 or less, or 127,250 or more)
// writes nothing: the value stored before stays.
VOID WriteGain(HANDLE key, PCWSTR valueName, BOOLEAN known, int32_t gain)
{
    if (known) {
        WriteValue(key, valueName, static_cast<ULONG>(gain));
    }
}

}  // namespace

VOID LoadSettings(CameraExtension* ext)
{
    auto* info =
        static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(ExAllocatePoolWithTag(NonPagedPool, kQueryBufferBytes, kPoolTag));
    if (info == nullptr) {
        return;
    }
    UNICODE_STRING keyName;
    OBJECT_ATTRIBUTES attributes;
    InitSettingsKeyAttributes(&keyName, &attributes);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        ExFreePool(info);
        return;
    }
    for (const LoadedValue& loaded : kLoadedValues) {
        ULONG value;
        if (QueryValue(key, loaded.name, info, &value)) {
            loaded.store(ext, value);
        }
    }
    ZwClose(key);
    ExFreePool(info);
}

VOID SaveSettings(CameraExtension* ext)
{
    UNICODE_STRING keyName;
    OBJECT_ATTRIBUTES attributes;
    InitSettingsKeyAttributes(&keyName, &attributes);
    HANDLE key = nullptr;
    ULONG disposition = 0;
    if (!NT_SUCCESS(
            ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition))) {
        return;  // nothing can be stored; the next load finds the old values
    }

    // The gains first, then the byte settings and flags as they are when the
    // save starts; the rest is read at its own write.
    int32_t red = 0;
    int32_t blue = 0;
    int32_t green = 0;
    BOOLEAN redKnown = FALSE;
    BOOLEAN blueKnown = FALSE;
    BOOLEAN greenKnown = FALSE;
    LockCommandBlock(ext);
    WithFloatingPoint([&] {
        redKnown = ReadGainFromTable(Pipeline.RedLut, &red) ? TRUE : FALSE;
        blueKnown = ReadGainFromTable(Pipeline.BlueLut, &blue) ? TRUE : FALSE;
        greenKnown = ReadGainFromTable(Pipeline.GreenLut, &green) ? TRUE : FALSE;
    });
    const UCHAR control = ext->CommandBlock.Control;
    const UCHAR allGain = ext->CommandBlock.Gain[0];
    UnlockCommandBlock(ext);
    const UCHAR contrast = ext->Contrast;
    const UCHAR videoModel = ext->VideoModel;
    const UCHAR lightModel = ext->LightModel;
    const ULONG bwPreview = Flag(ext->BWPreview);
    const ULONG crossLine = Flag(ext->CrossLine);
    const ULONG lightAvg = Flag(ext->LightAVG);
    const ULONG crossMid = Flag(ext->CrossMid);
    const ULONG offsetMid = Flag(ext->OffsetMid);
    const ULONG clearView = Flag(ext->ClearView);

    LockCommandBlock(ext);
    const ULONG exposal = ext->CommandBlock.Exposal;
    UnlockCommandBlock(ext);
    WriteValue(key, L"Exposal", exposal);
    WriteGain(key, L"R_Gain", redKnown, red);
    WriteGain(key, L"B_Gain", blueKnown, blue);
    WriteGain(key, L"G_Gain", greenKnown, green);
    WriteValue(key, L"Contrast", contrast);
    WriteValue(key, L"CrossX", ext->CrossX);
    WriteValue(key, L"CrossY", ext->CrossY);
    WriteValue(key, L"VideoModel", videoModel);
    WriteValue(key, L"LightModel", lightModel);
    WriteValue(key, L"BWPreview", bwPreview);
    WriteValue(key, L"CrossLine", crossLine);
    WriteValue(key, L"LightAVG", lightAvg);
    WriteValue(key, L"CrossMid", crossMid);
    WriteValue(key, L"OffsetMid", offsetMid);
    WriteValue(key, L"ClearView", clearView);
    WriteValue(key, L"ClearViewParam", ext->ClearViewParam);
    WriteValue(key, L"Control", control);
    WriteValue(key, L"H_Off2048", Globals.H_Off2048);
    WriteValue(key, L"V_Off2048", Globals.V_Off2048);
    WriteValue(key, L"H_Off1600", Globals.H_Off1600);
    WriteValue(key, L"V_Off1600", Globals.V_Off1600);
    WriteValue(key, L"H_Off1280", Globals.H_Off1280);
    WriteValue(key, L"V_Off1280", Globals.V_Off1280);
    WriteValue(key, L"H_Off1024", Globals.H_Off1024);
    WriteValue(key, L"V_Off1024", Globals.V_Off1024);
    WriteValue(key, L"H_Off800", Globals.H_Off800);
    WriteValue(key, L"V_Off800", Globals.V_Off800);
    WriteValue(key, L"H_Off640", Globals.H_Off640);
    WriteValue(key, L"V_Off640", Globals.V_Off640);
    WriteValue(key, L"ColorAdjustType", ext->ColorAdjustType);
    WriteValue(key, L"ALL_Gain", allGain);
    LockCommandBlock(ext);
    const ULONG gamma = Pipeline.Gamma;
    UnlockCommandBlock(ext);
    WriteValue(key, L"Gamma", gamma);
    ZwClose(key);
}
