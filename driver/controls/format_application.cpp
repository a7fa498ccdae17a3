// ApplyVideoFormat: makes a video-info format the camera's current one (frame
// geometry, transfer plan, frame period, settings, sensor window and the
// calibrations of the new width). Nothing is sent to the camera: the block
// carries the new size and window the next time it goes out.
//
// Called at SRB_OPEN_STREAM and SRB_SET_DATA_FORMAT, at PASSIVE_LEVEL, after
// VerifyStreamFormat (which judges the GUIDs only).
#include "driver/adapter/stream_descriptors.h"
#include "driver/controls/controls.h"
#include "driver/controls/calibration_files.h"
#include "driver/streaming/streaming.h"
#include "driver/usb/camera_transfers.h"

namespace {

// What the image stages take: widths a multiple of 8 up to the sensor's (the
// refined demosaic's limit), heights even up to the sensor's, and at least
// the 640 x 384 reference window of the shading tables.
constexpr LONG kMinFrameWidth = 640;
constexpr LONG kMinFrameHeight = 384;
static_assert(kSensorWidth * kSensorHeight <= kRawFrameBytes, "a sensor-sized frame fits a RawFrame and GainMap");

// A frame being processed holds WorkPending for up to one frame's work; a
// hand-off can take the token back from the format change only as often as
// frames complete in the moment it is given.
constexpr ULONG kWorkWaitMilliseconds = 2000;
constexpr ULONG kWorkTokenAttempts = 16;

BOOLEAN FormatFitsPipeline(const KS_VIDEOINFOHEADER& info)
{
    const KS_BITMAPINFOHEADER& bitmap = info.bmiHeader;
    const LONG W = bitmap.biWidth;
    const LONG H = bitmap.biHeight;  // negative: a top-down image, which the stages do not write
    if (W < kMinFrameWidth || W > static_cast<LONG>(kSensorWidth) || W % 8 != 0 || H < kMinFrameHeight ||
        H > static_cast<LONG>(kSensorHeight) || H % 2 != 0 || info.AvgTimePerFrame < 0) {
        return FALSE;
    }
    const ULONG pixels = static_cast<ULONG>(W) * static_cast<ULONG>(H);
    // The work item writes exactly the RGB24 image, or copies biSizeImage raw
    // bytes for any other depth.
    if (bitmap.biBitCount == 24) {
        return bitmap.biSizeImage == 3 * pixels;
    }
    return bitmap.biSizeImage <= kRawFrameBytes;
}

// The frame work item reads the geometry, GainMap and the bad-pixel list,
// so a format is applied only while it holds no frame: the format change
// takes the work token as a job would, and frames completing meanwhile are
// dropped at hand-off. Every release of the token sets WorkTokenFree; a
// hand-off may take the token first, and the format change waits again.
BOOLEAN TakeWorkToken(CameraExtension* ext)
{
    for (ULONG attempt = 0; attempt < kWorkTokenAttempts; ++attempt) {
        KeClearEvent(&ext->WorkTokenFree);
        if (InterlockedCompareExchange(&ext->WorkPending, 1, 0) == 0) {
            return TRUE;
        }
        if (!WaitOrLog(ext, &ext->WorkTokenFree, kWorkWaitMilliseconds, kWaitWorkToken)) {
            return FALSE;
        }
    }
    LogTimeout(ext, kWaitWorkToken);
    return FALSE;
}

// The pairs of widths 1600 and 2048 are never chosen here: formats wider
// than the sensor are refused before. They stay in the settings key, and
// camera data naming width 1600 still stores its pair (StoreOffsetsForWidth).
static_assert(kSensorWidth < 1600, "a format as wide as 1600 would take its stored pair");
VOID StoredOffsets(ULONG width, ULONG* h, ULONG* v)
{
    switch (width) {
    case 640:
        *h = Globals.H_Off640;
        *v = Globals.V_Off640;
        break;
    case 800:
        *h = Globals.H_Off800;
        *v = Globals.V_Off800;
        break;
    case 1024:
        *h = Globals.H_Off1024;
        *v = Globals.V_Off1024;
        break;
    case 1280:
        *h = Globals.H_Off1280;
        *v = Globals.V_Off1280;
        break;
    default:
        *h = 0;
        *v = 0;
        break;
    }
}

}  // namespace

BOOLEAN ApplyVideoFormat(CameraExtension* ext, PHW_STREAM_REQUEST_BLOCK srb, StreamContext* ctx)
{
    const KSDATAFORMAT* format = srb->CommandData.OpenFormat;
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_ANALOGVIDEO)) {
        return TRUE;
    }
    if (!IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) ||
        format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
        srb->Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    const KS_VIDEOINFOHEADER& info = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader;
    if (!FormatFitsPipeline(info)) {
        srb->Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    if (!TakeWorkToken(ext)) {
        srb->Status = STATUS_DEVICE_BUSY;
        return FALSE;
    }

    const ULONG width = static_cast<ULONG>(info.bmiHeader.biWidth);
    const ULONG height = static_cast<ULONG>(info.bmiHeader.biHeight);
    LockCommandBlock(ext);
    ext->CommandBlock.Height = height;
    ext->CommandBlock.Width = width;
    UnlockCommandBlock(ext);
    ext->FrameWidth = width;
    ext->FrameHeight = height;
    ext->FrameSize = info.bmiHeader.biSizeImage;
    ext->BitCount = info.bmiHeader.biBitCount;

    const ULONG pixels = width * height;
    const ULONG perFrame = (pixels >> 19) + 1;
    ext->TransfersPerFrame = perFrame;
    InterlockedExchange(&ext->TransfersLeft, static_cast<LONG>(perFrame));
    ext->LastTransferBytes = pixels % kReadSlotBytes;

    // The delivery timer runs at this period: held within the advertised
    // intervals, so that a format asking for less cannot make it fire every
    // 100 ns, nor one near the 64-bit limit overflow its due-time sums.
    if (info.AvgTimePerFrame != 0) {
        ctx->AvgTimePerFrame = info.AvgTimePerFrame < kMinFrameInterval   ? kMinFrameInterval
                               : info.AvgTimePerFrame > kMaxFrameInterval ? kMaxFrameInterval
                                                                          : info.AvgTimePerFrame;
    }

    LoadSettings(ext);

    ULONG hOffset;
    ULONG vOffset;
    StoredOffsets(width, &hOffset, &vOffset);
    ext->HOffset = hOffset;
    ext->VOffset = vOffset;

    // Small frames may take a sensor window of twice their size.
    LockCommandBlock(ext);
    ULONG windowWidth = width;
    ULONG windowHeight = height;
    if ((ext->CommandBlock.Control & 1) != 0) {
        if (width <= 640) {
            windowWidth = 2 * width;
        }
        if (height <= 512) {
            windowHeight = 2 * height;
        }
    }
    // Stored offsets go in as they are, unclamped; the centred window always
    // fits because the window never exceeds the sensor.
    if (ext->OffsetMid != 0) {
        ext->CommandBlock.OffsetX = kSensorWidth / 2 - windowWidth / 2;
        ext->CommandBlock.OffsetY = kSensorHeight / 2 - windowHeight / 2;
    } else {
        ext->CommandBlock.OffsetX = hOffset;
        ext->CommandBlock.OffsetY = vOffset;
    }
    UnlockCommandBlock(ext);

    LoadGainMap(width, height);
    LoadBadPixels(ext, width);
    // The shading tables of the old format do not fit the new one.
    Globals.ShadingReset = 1;

    ReleaseWorkToken(ext);
    return TRUE;
}
