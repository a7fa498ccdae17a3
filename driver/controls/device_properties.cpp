// GetDeviceProperty and SetDeviceProperty: the 38 camera settings of
// PROPSETID_CAMERA_SETTINGS and the fixed answers of the video control set.
//
// Called by the adapter dispatch at PASSIVE_LEVEL with the SRB's status set
// to STATUS_SUCCESS; the dispatch completes the SRB when the handler returns.
// Property requests are not serialised with each other nor with the frame
// work item. The settings are single words or bytes stored in one access;
// everything that touches CommandBlock or StatusBlock, the channel and tone
// table rebuilds and the stored-offset bookkeeping (OffsetsDirty) run under
// the command lock, so a camera exchange is one unit and two rebuilds never
// interleave.
#include <cstddef>
#include <cstring>

#include "driver/adapter/floating_point.h"
#include "driver/adapter/stream_descriptors.h"
#include "driver/controls/controls.h"
#include "driver/pipeline/gain_gamma_tables.h"
#include "driver/usb/camera_transfers.h"

namespace {

constexpr ULONG kValueBytes = sizeof(ULONG);
// Camera data fills block bytes 16..31 (Height, Width, OffsetX, OffsetY) on
// a write and comes from status bytes 4..19 on a read.
constexpr ULONG kCameraDataBytes = 16;
constexpr size_t kCameraDataOffset = offsetof(CameraCommand, Height);
constexpr size_t kStatusAnswerOffset = 4;
static_assert(kCameraDataOffset + kCameraDataBytes == offsetof(CameraCommand, Exposal));

constexpr LONGLONG kVideoControlFrameRate = 15;

CameraExtension* ExtensionOf(PHW_STREAM_REQUEST_BLOCK srb)
{
    return static_cast<CameraExtension*>(srb->HwDeviceExtension);
}

ULONG ValueBytesOf(ULONG id)
{
    return id == kCameraData ? kCameraDataBytes : kValueBytes;
}

// The caller's buffer may lie at any alignment.
ULONG ReadValue(const STREAM_PROPERTY_DESCRIPTOR* d)
{
    ULONG value;
    std::memcpy(&value, d->PropertyInfo, sizeof(value));
    return value;
}

VOID WriteValue(STREAM_PROPERTY_DESCRIPTOR* d, ULONG value)
{
    std::memcpy(d->PropertyInfo, &value, sizeof(value));
}

ULONG Flag(ULONG value)
{
    return value != 0 ? 1 : 0;
}

ULONG IsOne(ULONG value)
{
    return value == 1 ? 1 : 0;
}

UCHAR LowByte(ULONG value)
{
    return static_cast<UCHAR>(value & 0xFF);
}

// The gamma index is not limited: an index past the table builds the curve
// of the last entry, and the index itself is kept as written.
const double* GammaValueFor(ULONG index)
{
    return &Pipeline.GammaValues[index < kGammaValueCount ? index : kGammaValueCount - 1];
}

uint8_t* ChannelTableOf(ULONG id)
{
    switch (id) {
    case kRedGain:
        return Pipeline.RedLut;
    case kBlueGain:
        return Pipeline.BlueLut;
    default:
        return Pipeline.GreenLut;
    }
}

// ------------------------------------------------------------ sensor window
// The caller holds the command lock. All arithmetic is unsigned 32-bit, as
// the camera takes it; the block's geometry is only sent, never used here
// for a buffer size.
struct WindowSize {
    ULONG width;
    ULONG height;
};

WindowSize EffectiveWindow(const CameraCommand& block, BOOLEAN doubling)
{
    WindowSize window = {block.Width, block.Height};
    if (doubling) {
        if (block.Width <= 640) {
            window.width = 2 * block.Width;
        }
        if (block.Height <= 512) {
            window.height = 2 * block.Height;
        }
    }
    return window;
}

ULONG Clamped(ULONG value, ULONG limit)
{
    return value > limit ? limit : value;
}

// Ids 12 and 13: the offset is clamped to the window that doubling (Control
// exactly 1) leaves on the sensor; it reaches the block only while the
// window is not centred, and is then remembered for the width.
VOID SetOffset(CameraExtension* ext, ULONG id, ULONG value)
{
    CameraCommand& block = ext->CommandBlock;
    const WindowSize window = EffectiveWindow(block, block.Control == 1);
    if (id == kHOffset) {
        const ULONG offset = Clamped(value, kSensorWidth - window.width);
        ext->HOffset = offset;
        if (ext->OffsetMid == 0) {
            block.OffsetX = offset;
        }
    } else {
        const ULONG offset = Clamped(value, kSensorHeight - window.height);
        ext->VOffset = offset;
        if (ext->OffsetMid == 0) {
            block.OffsetY = offset;
        }
    }
    if (ext->OffsetMid == 0) {
        Globals.OffsetsDirty = 1;
        Globals.SendCommandPending = 1;
    }
}

// Ids 17 and 22: the window is placed anew from OffsetMid, bit 0 of Control
// and the requested offsets, which stay as they are.
VOID PlaceWindow(CameraExtension* ext)
{
    CameraCommand& block = ext->CommandBlock;
    const WindowSize window = EffectiveWindow(block, (block.Control & 1) != 0);
    if (ext->OffsetMid != 0) {
        block.OffsetX = kSensorWidth / 2 - window.width / 2;
        block.OffsetY = kSensorHeight / 2 - window.height / 2;
    } else {
        block.OffsetX = Clamped(ext->HOffset, kSensorWidth - window.width);
        block.OffsetY = Clamped(ext->VOffset, kSensorHeight - window.height);
    }
    Globals.SendCommandPending = 1;
}

// The stored-offset step at the end of every set. The caller holds the
// command lock.
VOID StoreOffsetsForWidth(CameraExtension* ext)
{
    if (Globals.OffsetsDirty != 1) {
        return;
    }
    Globals.OffsetsDirty = 0;
    const ULONG h = ext->HOffset;
    const ULONG v = ext->VOffset;
    switch (ext->CommandBlock.Width) {
    case 1600:
        Globals.H_Off1600 = h;
        Globals.V_Off1600 = v;
        break;
    case 1280:
        Globals.H_Off1280 = h;
        Globals.V_Off1280 = v;
        break;
    case 1024:
        Globals.H_Off1024 = h;
        Globals.V_Off1024 = v;
        break;
    case 800:
        Globals.H_Off800 = h;
        Globals.V_Off800 = v;
        break;
    case 640:
        Globals.H_Off640 = h;
        Globals.V_Off640 = v;
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------- camera exchanges
// Each is one locked unit: the opcode changes, the block goes out, the
// answer is read, the opcode returns to 14. Results are not examined; with
// no status pipe the answer is what StatusBlock held.
VOID ReadCameraData(CameraExtension* ext, PVOID out)
{
    LockCommandBlock(ext);
    ext->CommandBlock.Opcode = kOpcodeReadData;
    SendCameraCommand(ext);
    ReadCameraStatus(ext);
    std::memcpy(out, &ext->StatusBlock.Bytes[kStatusAnswerOffset], kCameraDataBytes);
    ext->CommandBlock.Opcode = kOpcodeSettings;
    UnlockCommandBlock(ext);
}

// The caller's bytes replace the block's geometry and travel with every
// later block until the next format application.
VOID WriteCameraData(CameraExtension* ext, const void* in)
{
    LockCommandBlock(ext);
    ext->CommandBlock.Opcode = kOpcodeStoreData;
    std::memcpy(reinterpret_cast<PUCHAR>(&ext->CommandBlock) + kCameraDataOffset, in, kCameraDataBytes);
    SendCameraCommand(ext);
    ext->CommandBlock.Opcode = kOpcodeSettings;
    UnlockCommandBlock(ext);
}

ULONG ReadCameraWord(CameraExtension* ext)
{
    LockCommandBlock(ext);
    ext->CommandBlock.Opcode = kOpcodeReadWord;
    SendCameraCommand(ext);
    ReadCameraStatus(ext);
    ULONG word;
    std::memcpy(&word, &ext->StatusBlock.Bytes[kStatusAnswerOffset], sizeof(word));
    ext->CommandBlock.Opcode = kOpcodeSettings;
    UnlockCommandBlock(ext);
    return word;
}

// ------------------------------------------------------------ get, by id
// Sets *value and returns TRUE, or returns FALSE when the id writes nothing.
// Camera data (id 18) is written straight into the caller's buffer.
BOOLEAN GetSetting(CameraExtension* ext, ULONG id, STREAM_PROPERTY_DESCRIPTOR* d, ULONG* value)
{
    switch (id) {
    case kAutoExposure:
        *value = ext->AutoExposure;
        return TRUE;
    case kWhiteBalanceRequest:
        *value = ext->WhiteBalanceRequest;
        return TRUE;
    case kBWPreview:
        *value = ext->BWPreview;
        return TRUE;
    case kLightAVG:
        *value = ext->LightAVG;
        return TRUE;
    case kCrossLine:
        *value = ext->CrossLine;
        return TRUE;
    case kLightModel:
        *value = ext->LightModel;
        return TRUE;
    case kVideoModel:
        *value = ext->VideoModel;
        return TRUE;
    case kContrast:
        *value = ext->Contrast;
        return TRUE;
    case kHOffset:
        *value = ext->HOffset;
        return TRUE;
    case kVOffset:
        *value = ext->VOffset;
        return TRUE;
    case kCrossX:
        *value = ext->CrossX;
        return TRUE;
    case kCrossY:
        *value = ext->CrossY;
        return TRUE;
    case kCrossMid:
        *value = ext->CrossMid;
        return TRUE;
    case kOffsetMid:
        *value = ext->OffsetMid;
        return TRUE;
    case kClearView:
        *value = ext->ClearView;
        return TRUE;
    case kUserValue:
        *value = ext->UserValue;
        return TRUE;
    case kBadPixelRequest:
        *value = ext->BadPixelRequest;
        return TRUE;
    case kFlatFieldRequest:
        *value = ext->FlatFieldRequest;
        return TRUE;
    case kShadingRequest:
        *value = ext->ShadingRequest;
        return TRUE;
    case kShadingCorrection:
        *value = ext->ShadingCorrection;
        return TRUE;
    case kProbeValue:
        *value = 1;
        return TRUE;
    case kColorAdjustType:
        *value = ext->ColorAdjustType;
        return TRUE;
    case kCameraData:
        ReadCameraData(ext, d->PropertyInfo);
        return FALSE;
    case kCameraParam3:
        *value = ReadCameraWord(ext);
        return TRUE;
    default:
        break;
    }

    BOOLEAN written = TRUE;
    LockCommandBlock(ext);
    const CameraCommand& block = ext->CommandBlock;
    switch (id) {
    case kExposal:
        *value = block.Exposal;
        break;
    case kControl:
        *value = Flag(block.Control);
        break;
    case kCameraParam1:
        *value = block.CameraParam1;
        break;
    case kCameraParam2:
        *value = block.CameraParam2;
        break;
    case kAllGain:
        *value = block.Gain[0];
        break;
    case kGamma:
        *value = Pipeline.Gamma;
        break;
    case kRedGain:
    case kBlueGain:
    case kGreenGain: {
        // A table that yields no gain leaves the caller's buffer as it was.
        int32_t gain;
        WithFloatingPoint([&] { written = ReadGainFromTable(ChannelTableOf(id), &gain) ? TRUE : FALSE; });
        if (written) {
            *value = static_cast<ULONG>(gain);
        }
        break;
    }
    default:
        written = FALSE;  // 19, 20, 21, 24, 25
        break;
    }
    UnlockCommandBlock(ext);
    return written;
}

// ------------------------------------------------------------ set, by id
VOID SetSetting(CameraExtension* ext, ULONG id, STREAM_PROPERTY_DESCRIPTOR* d)
{
    if (id == kCameraData) {
        WriteCameraData(ext, d->PropertyInfo);
        return;
    }
    const ULONG value = ReadValue(d);
    switch (id) {
    case kAutoExposure:
        ext->AutoExposure = Flag(value);
        return;
    case kWhiteBalanceRequest:
        ext->WhiteBalanceRequest = Flag(value);
        return;
    case kBWPreview:
        ext->BWPreview = Flag(value);
        return;
    case kLightAVG:
        ext->LightAVG = LowByte(value);
        return;
    case kCrossLine:
        ext->CrossLine = Flag(value);
        return;
    case kLightModel:
        ext->LightModel = LowByte(value);
        return;
    case kVideoModel:
        ext->VideoModel = LowByte(value);
        return;
    case kContrast:
        ext->Contrast = LowByte(value);
        return;
    case kCrossX:
        ext->CrossX = value;
        return;
    case kCrossY:
        ext->CrossY = value;
        return;
    case kCrossMid:
        ext->CrossMid = IsOne(value);
        return;
    case kClearView:
        ext->ClearView = Flag(value);
        return;
    case kUserValue:
        ext->UserValue = value;
        return;
    case kBadPixelRequest:
        ext->BadPixelRequest = value;
        return;
    case kFlatFieldRequest:
        ext->FlatFieldRequest = 1;
        return;
    case kShadingRequest:
        ext->ShadingRequest = value;
        return;
    case kShadingCorrection:
        ext->ShadingCorrection = value;
        return;
    case kColorAdjustType:
        ext->ColorAdjustType = value;
        return;
    default:
        break;
    }

    LockCommandBlock(ext);
    CameraCommand& block = ext->CommandBlock;
    switch (id) {
    case kExposal:
        block.Exposal = value;
        Globals.SendCommandPending = 1;
        break;
    case kRedGain:
    case kBlueGain:
    case kGreenGain:
        WithFloatingPoint([&] { BuildGainTable(ChannelTableOf(id), static_cast<int32_t>(value)); });
        Globals.SendCommandPending = 1;
        break;
    case kHOffset:
    case kVOffset:
        SetOffset(ext, id, value);
        break;
    case kOffsetMid:
        ext->OffsetMid = IsOne(value);
        PlaceWindow(ext);
        break;
    case kControl:
        block.Control = static_cast<UCHAR>(IsOne(value));
        PlaceWindow(ext);
        break;
    case kCameraParam1:
        block.CameraParam1 = LowByte(value);
        break;
    case kCameraParam2:
        block.CameraParam2 = LowByte(value);
        break;
    case kCameraParam3:
        block.CameraParam3 = value;
        break;
    case kGamma:
        Pipeline.Gamma = value;
        WithFloatingPoint([&] {
            BuildGammaLut(*GammaValueFor(value), Pipeline.Log10Table, Pipeline.GammaLut, &Pipeline.CurrentGamma);
        });
        break;
    case kAllGain:
        block.Gain[0] = block.Gain[1] = block.Gain[2] = LowByte(value);
        Globals.SendCommandPending = 1;
        break;
    default:
        break;  // 19, 20, 21, 24, 25 and 35 take nothing
    }
    UnlockCommandBlock(ext);
}

// ---------------------------------------------------------- video control
// The caller's buffer is the item's structure; only the member of the
// answer is written.
template <typename T>
VOID WriteMember(PVOID structure, size_t offset, T value)
{
    std::memcpy(static_cast<PUCHAR>(structure) + offset, &value, sizeof(value));
}

VOID GetVideoControl(PHW_STREAM_REQUEST_BLOCK srb)
{
    STREAM_PROPERTY_DESCRIPTOR* d = srb->CommandData.PropertyInfo;
    ULONG needed = 0;
    switch (d->Property->Id) {
    case KSPROPERTY_VIDEOCONTROL_CAPS:
        needed = sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S);
        break;
    case KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE:
        needed = sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S);
        break;
    case KSPROPERTY_VIDEOCONTROL_MODE:
        needed = sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S);
        break;
    default:
        return;  // FRAME_RATES and unknown ids: nothing written, nothing reported
    }
    if (d->PropertyInfo == nullptr || d->PropertyOutputSize < needed) {
        srb->Status = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    switch (d->Property->Id) {
    case KSPROPERTY_VIDEOCONTROL_CAPS:
        WriteMember<ULONG>(d->PropertyInfo, offsetof(KSPROPERTY_VIDEOCONTROL_CAPS_S, VideoControlCaps),
                           KS_VideoControlFlag_FlipVertical);
        break;
    case KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE:
        WriteMember<int64_t>(d->PropertyInfo,
                             offsetof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, CurrentActualFrameRate),
                             kVideoControlFrameRate);
        WriteMember<int64_t>(d->PropertyInfo,
                             offsetof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, CurrentMaxAvailableFrameRate),
                             kVideoControlFrameRate);
        break;
    default:
        WriteMember<LONG>(d->PropertyInfo, offsetof(KSPROPERTY_VIDEOCONTROL_MODE_S, Mode), 0);
        break;
    }
    srb->ActualBytesTransferred = needed;
}

// A camera-settings request the handlers can serve: a known id and a buffer
// that holds its whole value (16 bytes for camera data, whatever the item's
// declared minimum). Sets the SRB's status otherwise.
BOOLEAN CheckCameraSettingRequest(PHW_STREAM_REQUEST_BLOCK srb, ULONG bufferBytes)
{
    const STREAM_PROPERTY_DESCRIPTOR* d = srb->CommandData.PropertyInfo;
    if (d->Property->Id >= kCameraSettingsCount) {
        srb->Status = STATUS_NOT_IMPLEMENTED;
        return FALSE;
    }
    if (d->PropertyInfo == nullptr || bufferBytes < ValueBytesOf(d->Property->Id)) {
        srb->Status = STATUS_BUFFER_TOO_SMALL;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

VOID GetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb)
{
    STREAM_PROPERTY_DESCRIPTOR* d = srb->CommandData.PropertyInfo;
    if (IsEqualGUID(d->Property->Set, PROPSETID_VIDCAP_VIDEOCONTROL)) {
        GetVideoControl(srb);
        return;
    }
    if (!IsEqualGUID(d->Property->Set, PROPSETID_CAMERA_SETTINGS)) {
        srb->Status = STATUS_NOT_IMPLEMENTED;
        return;
    }
    if (!CheckCameraSettingRequest(srb, d->PropertyOutputSize)) {
        return;
    }
    const ULONG id = d->Property->Id;
    ULONG value = 0;
    if (GetSetting(ExtensionOf(srb), id, d, &value)) {
        WriteValue(d, value);
    }
    srb->ActualBytesTransferred = ValueBytesOf(id);
}

VOID SetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb)
{
    STREAM_PROPERTY_DESCRIPTOR* d = srb->CommandData.PropertyInfo;
    if (!IsEqualGUID(d->Property->Set, PROPSETID_CAMERA_SETTINGS)) {
        srb->Status = STATUS_NOT_IMPLEMENTED;
        return;
    }
    if (!CheckCameraSettingRequest(srb, d->PropertyInputSize)) {
        return;
    }
    CameraExtension* ext = ExtensionOf(srb);
    SetSetting(ext, d->Property->Id, d);

    LockCommandBlock(ext);
    StoreOffsetsForWidth(ext);
    UnlockCommandBlock(ext);
}
