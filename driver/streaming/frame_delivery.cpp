// DeliverFrameDpc: completes the oldest processed request at the frame rate,
// paced by the stream time of the graph's master clock, and counts every
// frame time as a picture and every one without a ready image as a drop.
//
// Runs at DISPATCH_LEVEL every half frame period, re-armed at the end of
// each run, so two runs never overlap. Without a master clock the stream
// time never moves: one frame is delivered after a start, later ones stay in
// ReadyRequests (and new frames are dropped at assembly once it is full)
// until a stop or close returns them.
#include "driver/streaming/streaming.h"

namespace {

// The ready ring has one writer (the work item) and this reader; the stop
// sweeps take RequestLock, so the entry is taken under it too, or a sweep
// running at the same moment could complete the same request.
PHW_STREAM_REQUEST_BLOCK TakeReadyRequest(CameraExtension* ext, StreamContext* ctx)
{
    PHW_STREAM_REQUEST_BLOCK srb = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&ext->RequestLock, &irql);
    const LONG read = ext->ReadyRead;
    if (ext->ReadyWrite != read) {
        srb = ctx->ReadyRequests[read];
        ctx->ReadyRequests[read] = nullptr;
        ext->ReadyRead = (read + 1) % static_cast<LONG>(kReadyRingSize);
    }
    KeReleaseSpinLock(&ext->RequestLock, irql);
    return srb;
}

VOID CompleteWithFrame(StreamContext* ctx, PHW_STREAM_REQUEST_BLOCK srb, LONGLONG period)
{
    PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
    ULONG options = 0;
    if (ctx->Discontinuity == 1) {
        options = KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
        ctx->Discontinuity = 0;
    }
    header->OptionsFlags = options | KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    // DataUsed was set by the work item when it wrote the image.
    header->Duration = period;
    // The clock reading of this run, not the due time.
    header->PresentationTime.Time = ctx->StreamTime;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;

    auto* frameInfo = reinterpret_cast<KS_FRAME_INFO*>(header + 1);
    frameInfo->dwFrameFlags = ctx->FrameFlags;
    frameInfo->PictureNumber = ctx->PictureNumber;
    frameInfo->DropCount = ctx->DropCount;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

}  // namespace

LONGLONG HalfPeriodDueTime(LONGLONG avgTimePerFrame)
{
    const LONGLONG due = -avgTimePerFrame / 2;
    return due < 0 ? due : -1;
}

VOID NTAPI DeliverFrameDpc(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2)
{
    (void)dpc;
    (void)arg1;
    (void)arg2;
    auto* ext = static_cast<CameraExtension*>(context);

    StreamContext* ctx = OpenStreamContext(ext);
    if (ctx == nullptr || ctx->StreamState == KSSTATE_STOP) {
        // The timer ends here, with the reference its arming took; only the
        // next start arms it again.
        ReleaseRunReference(ext);
        return;
    }

    const LONGLONG period = ctx->AvgTimePerFrame;
    const HANDLE clock = ctx->MasterClock;
    if (clock != nullptr) {
        HW_TIME_CONTEXT time = {};
        time.HwDeviceExtension = reinterpret_cast<decltype(time.HwDeviceExtension)>(ext);
        time.HwStreamObject = ctx->StreamObject;
        time.Function = TIME_GET_STREAM_TIME;
        StreamClassQueryMasterClockSync(clock, &time);
        ctx->StreamTime = static_cast<LONGLONG>(time.Time);
        // The first frame of a run is due one period after the first reading.
        if (ctx->NextDueTime == 0) {
            ctx->NextDueTime = ctx->StreamTime + period;
        }
    }

    // At most one frame time per run: after a delay the timer catches up by
    // one frame every half period.
    if (ctx->StreamState == KSSTATE_RUN && ctx->StreamTime >= ctx->NextDueTime) {
        ctx->PictureNumber = ctx->PictureNumber + 1;
        PHW_STREAM_REQUEST_BLOCK srb = TakeReadyRequest(ext, ctx);
        if (srb == nullptr) {
            ctx->Discontinuity = 1;
            ctx->DropCount = ctx->DropCount + 1;
        } else {
            CompleteWithFrame(ctx, srb, period);
        }
        ctx->NextDueTime += period;
    }

    LARGE_INTEGER due;
    due.QuadPart = HalfPeriodDueTime(period);
    // The reference goes on with the timer.
    KeSetTimer(&ext->FrameTimer, due, &ext->FrameDpc);
}
