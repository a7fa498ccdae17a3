// Stream state changes of the capture pin, and the start and stop of a
// streaming run (reader thread, bulk reads, frame work item, delivery timer).
//
// All routines here run at PASSIVE_LEVEL in stream class callbacks: they wait
// (synchronous USB requests, delays, the reader thread's end).
#include "driver/adapter/adapter.h"
#include "driver/controls/controls.h"
#include "driver/streaming/streaming.h"
#include "driver/usb/camera_transfers.h"

namespace {

// How long a stop waits for each kind of callback still under way. In real
// time the longest is one processed frame; it ends much sooner in practice.
constexpr ULONG kStopWaitMilliseconds = 5000;
constexpr ULONG kCommandSettleMilliseconds = 5;

BOOLEAN NoTransferInFlight(CameraExtension* ext)
{
    return ReadNoFence(&ext->TransfersInFlight) == 0;
}

// WorkPending is also held by a format change that is being applied.
BOOLEAN NoFrameInWork(CameraExtension* ext)
{
    return ReadNoFence(&ext->WorkPending) == 0;
}

// The timer is either taken out before it fired, or its DPC has seen the stop
// and left without re-arming; and no run of the DPC is still executing.
BOOLEAN DeliveryStopped(CameraExtension* ext)
{
    if (KeCancelTimer(&ext->FrameTimer)) {
        InterlockedExchange(&ext->DeliveryArmed, 0);
    }
    return ReadNoFence(&ext->DeliveryArmed) == 0 && ReadNoFence(&ext->DeliveryRunning) == 0;
}

// Polls once per millisecond, for a bounded time: a callback that never ends
// must not hang the stop. Under the manual clock delays return at once, so a
// test drives the callbacks before it stops.
VOID WaitUntil(CameraExtension* ext, BOOLEAN (*done)(CameraExtension*))
{
    for (ULONG waited = 0; !done(ext) && waited < kStopWaitMilliseconds; ++waited) {
        DelayMilliseconds(1);
    }
}

VOID SendRunState(CameraExtension* ext, UCHAR runState)
{
    LockCommandBlock(ext);
    ext->CommandBlock.RunState = runState;
    SendCameraCommand(ext);
    UnlockCommandBlock(ext);
}

// The abort is what ends the reads in flight. The caller holds
// StreamControlLock, which makes StreamControlPipeRequest its own.
VOID AbortAndResetPipe(CameraExtension* ext, USBD_PIPE_HANDLE pipe)
{
    SendPipeRequest(ext, &ext->StreamControlPipeRequest, pipe, URB_FUNCTION_ABORT_PIPE);
    SendPipeRequest(ext, &ext->StreamControlPipeRequest, pipe, URB_FUNCTION_RESET_PIPE);
}

// Hands the IRP back to its sender, which waits on Done.
NTSTATUS NTAPI PipeRequestComplete(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

VOID LockStreamControl(CameraExtension* ext)
{
    KeWaitForSingleObject(&ext->StreamControlLock, Executive, KernelMode, FALSE, nullptr);
}

VOID UnlockStreamControl(CameraExtension* ext)
{
    KeSetEvent(&ext->StreamControlLock, IO_NO_INCREMENT, FALSE);
}

VOID DelayMilliseconds(ULONG milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The completion runs whether the bus completes the IRP at once or later, so
// the wait on Done follows every send; after it the IRP is free to reuse.
NTSTATUS SendPipeRequest(CameraExtension* ext, PipeRequest* request, USBD_PIPE_HANDLE pipe, USHORT function)
{
    if (pipe == nullptr) {
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(request->Urb, sizeof(_URB_PIPE_REQUEST));
    request->Urb->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    request->Urb->UrbPipeRequest.Hdr.Function = function;
    request->Urb->UrbPipeRequest.PipeHandle = pipe;

    request->Irp->IoStatus.Status = STATUS_SUCCESS;
    request->Irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = request->StackLocation;
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = request->Urb;
    IoSetCompletionRoutine(request->Irp, PipeRequestComplete, &request->Done, TRUE, TRUE, TRUE);

    IofCallDriver(ext->PhysicalDeviceObject, request->Irp);
    KeWaitForSingleObject(&request->Done, Executive, KernelMode, FALSE, nullptr);
    return request->Irp->IoStatus.Status;
}

VOID CancelHeldRequests(StreamContext* ctx)
{
    for (ULONG i = 0; i < kWaitingRingSize; ++i) {
        PHW_STREAM_REQUEST_BLOCK srb = ctx->WaitingRequests[i];
        ctx->WaitingRequests[i] = nullptr;
        if (srb != nullptr) {
            CompleteStreamRequest(srb, STATUS_CANCELLED);
        }
    }
    for (ULONG i = 0; i < kReadyRingSize; ++i) {
        PHW_STREAM_REQUEST_BLOCK srb = ctx->ReadyRequests[i];
        ctx->ReadyRequests[i] = nullptr;
        if (srb != nullptr) {
            CompleteStreamRequest(srb, STATUS_CANCELLED);
        }
    }
}

VOID SetStreamState(CameraExtension* ext, StreamContext* ctx, KSSTATE requested)
{
    // Stored first, so that the reader thread, the read completion and the
    // timer see the new state.
    const KSSTATE previous = ctx->StreamState;
    ctx->StreamState = requested;

    if (requested == KSSTATE_STOP) {
        SendRunState(ext, kRunStateStopped);
        StopStreaming(ext);
        return;
    }
    // Streaming starts on entering PAUSE from STOP or ACQUIRE; RUN only opens
    // the gates for capture requests and delivery.
    if (requested != KSSTATE_PAUSE || (previous != KSSTATE_STOP && previous != KSSTATE_ACQUIRE)) {
        return;
    }
    // A run that was never stopped (PAUSE, ACQUIRE, PAUSE; or a reader that
    // ended the run itself when the camera left) is ended first, so that one
    // reader thread and one timer exist at a time.
    if (ext->StreamingActive) {
        StopStreaming(ext);
        ctx->StreamState = requested;
    }

    ctx->PictureNumber = 0;
    ctx->DropCount = 0;
    ctx->FrameFlags = 0;
    ext->StreamingActive = 1;
    // A failed start still runs the timer: with no frames, every due frame
    // time in RUN counts as a dropped frame.
    StartStreaming(ext);
    DelayMilliseconds(kCommandSettleMilliseconds);
    SendRunState(ext, kRunStateStreaming);

    LARGE_INTEGER due;
    due.QuadPart = HalfPeriodDueTime(ctx->AvgTimePerFrame);
    ctx->NextDueTime = 0;
    ctx->Discontinuity = 0;
    InterlockedExchange(&ext->DeliveryArmed, 1);
    KeSetTimer(&ext->FrameTimer, due, &ext->FrameDpc);
}

NTSTATUS StartStreaming(CameraExtension* ext)
{
    if (OpenStreamContext(ext) == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    AbortAndResetPipe(ext, ext->CommandPipe);
    AbortAndResetPipe(ext, ext->FramePipe);

    // Nothing of a previous run is left (StopStreaming waited for it), so
    // the assembly and delivery state can be reset without a lock.
    ext->ReadyWrite = 0;
    ext->ReadyRead = 0;
    ext->RawWriteIndex = 0;
    ext->RawDoneIndex = kRawFrameCount - 1;
    InterlockedExchange(&ext->WorkPending, 0);
    InterlockedExchange(&ext->NewFrameNeeded, 1);
    InterlockedExchange(&ext->TransferError, 0);
    // A stop signal that found the reader already gone must not end the new one.
    KeClearEvent(&ext->StopEvent);

    HANDLE thread;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReaderThread, ext);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID threadObject = nullptr;
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &threadObject, nullptr);
    ZwClose(thread);
    ext->ReaderThreadObject = threadObject;
    return STATUS_SUCCESS;
}

// Stops in order: no new reads (the reader ends), no reads in flight (the
// abort completes them), no frame in work, no delivery timer; only then are
// the held requests cancelled. When it returns no callback of the run is
// left, so the caller may free the stream context or the extension.
NTSTATUS StopStreaming(CameraExtension* ext)
{
    StreamContext* ctx = OpenStreamContext(ext);
    if (ctx != nullptr) {
        ctx->StreamState = KSSTATE_STOP;
        if (ext->ReaderThreadObject != nullptr) {
            KeSetEvent(&ext->StopEvent, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(ext->ReaderThreadObject, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(ext->ReaderThreadObject);
            ext->ReaderThreadObject = nullptr;
        }
        AbortAndResetPipe(ext, ext->CommandPipe);
        AbortAndResetPipe(ext, ext->FramePipe);
        WaitUntil(ext, NoTransferInFlight);
        WaitUntil(ext, NoFrameInWork);
        WaitUntil(ext, DeliveryStopped);

        KIRQL irql;
        KeAcquireSpinLock(&ext->RequestLock, &irql);
        CancelHeldRequests(ctx);
        for (ULONG i = 0; i < kReadSlotCount; ++i) {
            InterlockedExchange(&ext->ReadSlots[i].Busy, 0);
        }
        ctx->WaitingRead = 0;
        ctx->WaitingWrite = 0;
        ext->ReadyWrite = 0;
        ext->ReadyRead = 0;
        KeReleaseSpinLock(&ext->RequestLock, irql);
        ext->StreamingActive = 0;
    }
    SaveSettings(ext);
    return STATUS_SUCCESS;
}
