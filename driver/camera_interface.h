// What the driver offers to everything outside it: its entry point, the
// private property set with the ids of its 38 settings, the capture pin's
// formats and frame intervals, and the context of the frame work item (for
// hosts that look at raw frames as they are handed on). Hosts, the tool,
// tests, fuzzers and benchmarks include this header, not the camera record.
#pragma once

#include "platform/ks.h"
#include "platform/stream_class.h"

extern "C" NTSTATUS NTAPI DriverEntry(PVOID driverObject, PVOID registryPath);

// The driver's own property set of 38 camera settings, each one ULONG.
// In memory: 30 91 8D 1F 21 AB FE 48 01 00 51 9E BA ED 4B 67.
inline constexpr GUID PROPSETID_CAMERA_SETTINGS = {
    0x1F8D9130, 0xAB21, 0x48FE, {0x01, 0x00, 0x51, 0x9E, 0xBA, 0xED, 0x4B, 0x67}};

// The property ids of PROPSETID_CAMERA_SETTINGS.
enum CameraSettingId : ULONG {
    kAutoExposure = 0,
    kWhiteBalanceRequest = 1,
    kBWPreview = 2,
    kLightAVG = 3,
    kCrossLine = 4,
    kLightModel = 5,
    kVideoModel = 6,
    kExposal = 7,
    kRedGain = 8,
    kBlueGain = 9,
    kGreenGain = 10,
    kContrast = 11,
    kHOffset = 12,
    kVOffset = 13,
    kCrossX = 14,
    kCrossY = 15,
    kCrossMid = 16,
    kOffsetMid = 17,
    kCameraData = 18,  // 16 bytes, not one ULONG
    kReserved19 = 19,
    kReserved20 = 20,
    kReserved21 = 21,
    kControl = 22,
    kClearView = 23,
    kReserved24 = 24,
    kReserved25 = 25,
    kCameraParam1 = 26,
    kCameraParam2 = 27,
    kUserValue = 28,
    kGamma = 29,
    kBadPixelRequest = 30,
    kFlatFieldRequest = 31,
    kShadingRequest = 32,
    kShadingCorrection = 33,
    kCameraParam3 = 34,
    kProbeValue = 35,
    kAllGain = 36,
    kColorAdjustType = 37,
};
constexpr ULONG kCameraSettingsCount = 38;
static_assert(kColorAdjustType + 1 == kCameraSettingsCount, "the ids run from 0 to 37");
constexpr ULONG kCameraDataBytes = 16;

// The pin's RGB24 formats in order of preference.
struct CameraFormatSize {
    ULONG width;
    ULONG height;
};
constexpr ULONG kStreamFormatCount = 4;
inline constexpr CameraFormatSize kStreamFormatSizes[kStreamFormatCount] = {
    {1280, 1024}, {1024, 768}, {800, 600}, {640, 480}};
// Frame intervals in 100 ns units: the default, and the range every format
// advertises.
constexpr LONGLONG kDefaultFrameInterval = 250000;  // 25 ms
constexpr LONGLONG kMinFrameInterval = 50000;       // 5 ms
constexpr LONGLONG kMaxFrameInterval = 10000000;    // 1 s

// The frame work item: its routine, and the context IoQueueWorkItem gets
// for it, the hand-over from the read completion (16 bytes on the 32-bit
// target).
VOID NTAPI ProcessFrame(PDEVICE_OBJECT device, PVOID context);
struct FrameJob {
    struct CameraExtension* Extension;
    PHW_STREAM_REQUEST_BLOCK Request;
    PIO_WORKITEM WorkItem;
    PUCHAR Frame;  // the raw frame, as the camera sent it
};
