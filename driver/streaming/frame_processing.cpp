// ProcessFrame, the frame work item: the raw-frame stages in place, one
// demosaic straight into the capture buffer, the RGB stages, then the request
// goes to ReadyRequests for the delivery timer. A frame whose stages did not
// all run (a floating point state that could not be saved) is dropped: its
// request waits for the next frame.
//
// Runs at PASSIVE_LEVEL on the delayed work queue, one job per camera at a
// time (the WorkPending token). The switches are read without a lock when
// each step comes to them; the property handlers may change them at any time.
#include "driver/adapter/adapter.h"
#include "driver/adapter/floating_point.h"
#include "driver/pipeline/bad_pixels.h"
#include "driver/pipeline/border_repair.h"
#include "driver/controls/calibration_files.h"
#include "driver/pipeline/color_tone.h"
#include "driver/pipeline/demosaic_monochrome.h"
#include "driver/pipeline/demosaic_standard.h"
#include "driver/pipeline/exposure.h"
#include "driver/pipeline/flat_field.h"
#include "driver/pipeline/overlays.h"
#include "driver/pipeline/refined_demosaic.h"
#include "driver/pipeline/shading.h"
#include "driver/pipeline/white_balance.h"
#include "driver/streaming/streaming.h"
#include "driver/usb/camera_transfers.h"

namespace {

constexpr uint32_t kBorderMirrorWidth = 3;

// Taken at the first refined frame and kept until the pipeline buffers are
// released. Null when the pool has none this time: that frame is then not
// demosaiced, and the next one asks again.
uint8_t* RefinedWorkspace()
{
    if (Pipeline.RefinedWorkspace == nullptr) {
        Pipeline.RefinedWorkspace =
            static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, kRefinedWorkspaceBytes, kPoolTag));
    }
    return Pipeline.RefinedWorkspace;
}

// The channel and tone tables one frame is processed with. The property
// handlers rebuild the shared tables entry by entry under the command lock;
// a frame copies them under the same lock, so it never reads an entry while
// it is being written and uses one version of each table throughout.
struct FrameTables {
    uint8_t Red[256];
    uint8_t Green[256];
    uint8_t Blue[256];
    uint8_t Gamma[256];
    double CurrentGamma;
};

VOID TakeTables(CameraExtension* ext, FrameTables* tables)
{
    LockCommandBlock(ext);
    RtlCopyMemory(tables->Red, Pipeline.RedLut, sizeof(tables->Red));
    RtlCopyMemory(tables->Green, Pipeline.GreenLut, sizeof(tables->Green));
    RtlCopyMemory(tables->Blue, Pipeline.BlueLut, sizeof(tables->Blue));
    RtlCopyMemory(tables->Gamma, Pipeline.GammaLut, sizeof(tables->Gamma));
    tables->CurrentGamma = Pipeline.CurrentGamma;
    UnlockCommandBlock(ext);
}

// A white balance measured on this frame becomes the shared channel tables.
VOID StoreChannelTables(CameraExtension* ext, const FrameTables& tables)
{
    LockCommandBlock(ext);
    RtlCopyMemory(Pipeline.RedLut, tables.Red, sizeof(tables.Red));
    RtlCopyMemory(Pipeline.GreenLut, tables.Green, sizeof(tables.Green));
    RtlCopyMemory(Pipeline.BlueLut, tables.Blue, sizeof(tables.Blue));
    UnlockCommandBlock(ext);
}

BOOLEAN CorrectListedPixels(CameraExtension* ext, uint32_t W, uint32_t H, PUCHAR raw)
{
    // The requested offsets of this width, also while the window sent to the
    // camera is centred: the list is in those coordinates.
    const uint32_t offsetX = ext->HOffset;
    const uint32_t offsetY = ext->VOffset;
    // At most kMaxBadPixels: the loader counts whole entries of at most that
    // many bytes, the detection stops at that many.
    const ULONG count = ext->BadPixelCount;
    return WithFloatingPoint([&] { CorrectBadPixels(W, H, raw, ext->BadPixelList, count, offsetX, offsetY); });
}

// One exposure step on every second eligible frame; the block goes out after
// each step, changed or not. FALSE when the step could not run.
BOOLEAN AutoExposeCadenced(CameraExtension* ext, uint32_t W, uint32_t H, PUCHAR raw)
{
    if (--Globals.AutoExposureCountdown != 0) {
        return TRUE;
    }
    Globals.AutoExposureCountdown = 2;
    LockCommandBlock(ext);
    uint32_t exposal = ext->CommandBlock.Exposal;
    uint32_t running = 1;
    const BOOLEAN stepped =
        WithFloatingPoint([&] { AutoExposureStep(W, H, raw, ext->LightModel, &exposal, &running); });
    ext->CommandBlock.Exposal = exposal;
    if (running == 0) {
        ext->AutoExposure = 0;
    }
    SendCameraCommand(ext);
    UnlockCommandBlock(ext);
    return stepped;
}

// Inside a saved floating point state.
VOID ProduceRgbFrame(CameraExtension* ext, uint32_t W, uint32_t H, PUCHAR raw, PUCHAR out)
{
    // One orientation for the demosaic and the border repair of this frame.
    const uint8_t videoModel = ext->VideoModel;
    if (ext->ClearView != 0) {
        uint8_t* workspace = RefinedWorkspace();
        if (workspace != nullptr) {
            RefinedDemosaic(raw, out, W, H, workspace);
        }
    } else if (ext->BWPreview != 0) {
        SelectMonochromeDemosaic(videoModel)(W, H, out, raw);
    } else {
        SelectStandardDemosaic(videoModel)(W, H, out, raw);
    }
    RepairBorders(W, H, out, videoModel, kBorderMirrorWidth);

    const BOOLEAN resetRequested = Globals.ShadingReset == 1;
    if (ext->ShadingRequest == 1 || resetRequested) {
        BuildShadingTables(out, W, H, Pipeline.ShadingTable);
        ext->ShadingRequest = 0;
        if (resetRequested) {
            Globals.ShadingReset = 0;
        }
    }
    if (ext->ShadingCorrection == 1) {
        ApplyShading(out, W, H, Pipeline.ShadingTable);
    }
    // A white-balance request that came in while this frame was processed
    // is served on the next frame; the mark shows it is pending.
    if (ext->WhiteBalanceRequest != 0) {
        DrawWhiteBalanceMarker(W, H, out);
    }
    if (ext->CrossLine != 0) {
        DrawCrossLine(W, H, out, ext->CrossX, ext->CrossY, ext->CrossMid);
    }
}

// FALSE as soon as a stage cannot run: the frame is then not an image.
BOOLEAN RunStages(CameraExtension* ext, uint32_t W, uint32_t H, PUCHAR raw, PUCHAR out, ULONG bitCount, ULONG frameSize)
{
    if (ext->BadPixelRequest != 0 && !BadPixelStep(raw, ext)) {
        return FALSE;
    }
    if (ext->BadPixelCount != 0 && !CorrectListedPixels(ext, W, H, raw)) {
        return FALSE;
    }
    // Automatic exposure and white balance measure the frame before the
    // channel, tone and flat-field tables change it.
    if (ext->AutoExposure != 0 && ext->WhiteBalanceRequest == 0 && !AutoExposeCadenced(ext, W, H, raw)) {
        return FALSE;
    }
    FrameTables tables;
    TakeTables(ext, &tables);
    if (ext->WhiteBalanceRequest != 0) {
        // Unmeasured, the tables stay and the request waits for the next frame.
        if (!WithFloatingPoint([&] { ComputeWhiteBalance(W, H, raw, tables.Red, tables.Green, tables.Blue); })) {
            return FALSE;
        }
        StoreChannelTables(ext, tables);
        ext->WhiteBalanceRequest = 0;
    }
    // The channel tables with the tone table folded in, the flat-field
    // gains and the colour and contrast stage go over the frame together, a
    // band of rows at a time, unless a flat-field calibration must measure
    // the frame between the tables and the gains.
    if (!WithFloatingPoint(
            [&] { FoldToneTable(tables.CurrentGamma, tables.Gamma, tables.Red, tables.Green, tables.Blue); })) {
        return FALSE;
    }
    if (ext->FlatFieldRequest != 0) {
        if (!WithFloatingPoint([&] { ApplyChannelTables(W, H, raw, tables.Red, tables.Green, tables.Blue); })) {
            return FALSE;
        }
        // Cleared first: a request made during the computation gets a frame of its own.
        ext->FlatFieldRequest = 0;
        if (!WithFloatingPoint([&] { ComputeGainMap(W, H, raw, Pipeline.GainMap); })) {
            ext->FlatFieldRequest = 1;  // not measured: the next frame is
            return FALSE;
        }
        SaveGainMap(W, H);
        if (!WithFloatingPoint([&] {
                if (ext->LightAVG != 0 && ext->WhiteBalanceRequest == 0) {
                    ApplyGainMap(W, H, raw, Pipeline.GainMap);
                }
                AdjustColorAndContrast(W, H, raw, Pipeline.ContrastScratch, ext->Contrast, ext->ColorAdjustType);
            })) {
            return FALSE;
        }
    } else {
        const int16_t* gainMap = ext->LightAVG != 0 && ext->WhiteBalanceRequest == 0 ? Pipeline.GainMap : nullptr;
        if (!WithFloatingPoint([&] {
                AdjustRawFrame(W, H, raw, Pipeline.ContrastScratch, tables.Red, tables.Green, tables.Blue, gainMap,
                               ext->Contrast, ext->ColorAdjustType);
            })) {
            return FALSE;
        }
    }
    return WithFloatingPoint([&] {
        if (bitCount == 24) {
            ProduceRgbFrame(ext, W, H, raw, out);
        } else {
            // Format application keeps frameSize within a RawFrame.
            RtlCopyMemory(out, raw, frameSize);
        }
    });
}

// Settings changed through the properties reach the camera between frames.
VOID SendPendingCommand(CameraExtension* ext)
{
    if (Globals.SendCommandPending == 1) {
        LockCommandBlock(ext);
        Globals.SendCommandPending = 0;
        SendCameraCommand(ext);
        UnlockCommandBlock(ext);
    }
}

// A request whose frame was dropped in work goes back to the head of the
// waiting ring, for the next frame; cancelled when the stream stopped
// meanwhile or the ring has no room left.
VOID ReturnToWaiting(CameraExtension* ext, PHW_STREAM_REQUEST_BLOCK srb)
{
    StreamContext* ctx = OpenStreamContext(ext);
    BOOLEAN waiting = FALSE;
    if (ctx != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&ext->RequestLock, &irql);
        const ULONG head = (ctx->WaitingRead + kWaitingRingSize - 1) % kWaitingRingSize;
        if (ctx->StreamState != KSSTATE_STOP && head != ctx->WaitingWrite && ctx->WaitingRequests[head] == nullptr) {
            ctx->WaitingRequests[head] = srb;
            ctx->WaitingRead = head;
            waiting = TRUE;
        }
        KeReleaseSpinLock(&ext->RequestLock, irql);
    }
    if (!waiting) {
        CompleteStreamRequest(srb, STATUS_CANCELLED);
    }
}

// Parks the filled request for the delivery timer, or cancels it when the
// stream stopped meanwhile or the ring is full.
VOID HandOnRequest(CameraExtension* ext, PHW_STREAM_REQUEST_BLOCK srb)
{
    StreamContext* ctx = OpenStreamContext(ext);
    if (ctx == nullptr || ctx->StreamState == KSSTATE_STOP) {
        CompleteStreamRequest(srb, STATUS_CANCELLED);
        return;
    }
    const LONG write = ext->ReadyWrite;
    const LONG next = (write + 1) % static_cast<LONG>(kReadyRingSize);
    if (next == ext->ReadyRead) {
        CompleteStreamRequest(srb, STATUS_CANCELLED);
    } else {
        ctx->ReadyRequests[write] = srb;
        ext->ReadyWrite = next;
    }
    ext->RawDoneIndex = (ext->RawDoneIndex + 1) % static_cast<LONG>(kRawFrameCount);
}

}  // namespace

VOID NTAPI ProcessFrame(PDEVICE_OBJECT device, PVOID context)
{
    (void)device;
    auto* job = static_cast<FrameJob*>(context);
    CameraExtension* ext = job->Extension;
    PHW_STREAM_REQUEST_BLOCK srb = job->Request;
    PUCHAR raw = job->Frame;
    ext->ProcessingFrame = raw;

    StreamContext* ctx = OpenStreamContext(ext);
    if (ctx == nullptr || ctx->StreamState == KSSTATE_STOP) {
        CompleteStreamRequest(srb, STATUS_CANCELLED);
    } else {
        const uint32_t W = ext->FrameWidth;
        const uint32_t H = ext->FrameHeight;
        const ULONG bitCount = ext->BitCount;
        const ULONG frameSize = ext->FrameSize;
        PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
        // Every stage writes exactly the image size: a smaller capture buffer
        // is returned unfilled rather than overrun.
        const ULONGLONG needed = bitCount == 24 ? 3ull * W * H : frameSize;
        if (header->Data == nullptr || header->FrameExtent < needed) {
            CompleteStreamRequest(srb, STATUS_BUFFER_TOO_SMALL);
            ext->RawDoneIndex = (ext->RawDoneIndex + 1) % static_cast<LONG>(kRawFrameCount);
        } else {
            const BOOLEAN processed = RunStages(ext, W, H, raw, static_cast<PUCHAR>(header->Data), bitCount, frameSize);
            SendPendingCommand(ext);
            if (processed) {
                // The size of this image: a format change before its frame
                // time must not make the delivery claim the new format's size.
                header->DataUsed = static_cast<ULONG>(needed);
                HandOnRequest(ext, srb);
            } else {
                InterlockedIncrement(&ext->FramesNotProcessed);
                ReturnToWaiting(ext, srb);
                ext->RawDoneIndex = (ext->RawDoneIndex + 1) % static_cast<LONG>(kRawFrameCount);
            }
        }
    }

    IoFreeWorkItem(job->WorkItem);
    ExFreePool(job);
    // Clears this job's raise and those of the frames dropped while it ran.
    ReleaseWorkToken(ext);
    // The last touch of the extension: a stop may free it once this is given.
    ReleaseRunReference(ext);
}

VOID ReleaseWorkToken(CameraExtension* ext)
{
    LONG pending = ReadNoFence(&ext->WorkPending);
    while (pending > 0) {
        const LONG seen = InterlockedCompareExchange(&ext->WorkPending, pending - 1, pending);
        pending = seen == pending ? pending - 1 : seen;
    }
    KeSetEvent(&ext->WorkTokenFree, IO_NO_INCREMENT, FALSE);
}
