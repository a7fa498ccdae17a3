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

// How long a stop waits for the callbacks of the run still under way. In
// real time the longest is one processed frame; it ends much sooner in
// practice.
constexpr ULONG kStopWaitMilliseconds = 5000;
constexpr ULONG kCommandSettleMilliseconds = 5;

VOID SendRunState(CameraExtension* ext, UCHAR runState)
{
    LockCommandBlock(ext);
    ext->CommandBlock.RunState = runState;
    SendCameraCommand(ext);
    UnlockCommandBlock(ext);
}

// The abort is what ends the reads in flight. The caller holds
// StreamControlLock, which makes StreamControlRequest its own.
VOID AbortAndResetPipe(CameraExtension* ext, USBD_PIPE_HANDLE pipe)
{
    SendPipeRequest(ext, &ext->StreamControlRequest, pipe, URB_FUNCTION_ABORT_PIPE);
    SendPipeRequest(ext, &ext->StreamControlRequest, pipe, URB_FUNCTION_RESET_PIPE);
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

NTSTATUS SetStreamState(CameraExtension* ext, StreamContext* ctx, KSSTATE requested)
{
    // Stored first, so that the reader thread, the read completion and the
    // timer see the new state.
    const KSSTATE previous = ctx->StreamState;
    ctx->StreamState = requested;

    if (requested == KSSTATE_STOP) {
        SendRunState(ext, kRunStateStopped);
        return StopStreaming(ext);
    }
    // Streaming starts on entering PAUSE from STOP or ACQUIRE; RUN only opens
    // the gates for capture requests and delivery.
    if (requested != KSSTATE_PAUSE || (previous != KSSTATE_STOP && previous != KSSTATE_ACQUIRE)) {
        return STATUS_SUCCESS;
    }
    // A run that was never stopped (PAUSE, ACQUIRE, PAUSE; or a reader that
    // ended the run itself when the camera left) is ended first, so that one
    // reader thread and one timer exist at a time.
    if (ext->StreamingActive) {
        const NTSTATUS stopped = StopStreaming(ext);
        if (!NT_SUCCESS(stopped)) {
            return stopped;
        }
        ctx->StreamState = requested;
    }

    ctx->PictureNumber = 0;
    ctx->DropCount = 0;
    ctx->FrameFlags = 0;
    ext->StreamingActive = 1;
    // The run's hold: the callbacks counted from here on drain to 0 only
    // after the stop has let go of it.
    KeClearEvent(&ext->RunDrained);
    InterlockedIncrement(&ext->RunReferences);
    ext->RunHeld = TRUE;
    // A failed start still runs the timer: with no frames, every due frame
    // time in RUN counts as a dropped frame.
    StartStreaming(ext);
    DelayMilliseconds(kCommandSettleMilliseconds);
    SendRunState(ext, kRunStateStreaming);

    LARGE_INTEGER due;
    due.QuadPart = HalfPeriodDueTime(ctx->AvgTimePerFrame);
    ctx->NextDueTime = 0;
    ctx->Discontinuity = 0;
    InterlockedIncrement(&ext->RunReferences);
    KeSetTimer(&ext->FrameTimer, due, &ext->FrameDpc);
    return STATUS_SUCCESS;
}

NTSTATUS StartStreaming(CameraExtension* ext)
{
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

    // A start runs in the thread of the application that asked for it: a
    // handle that is not a kernel handle would be the application's, to
    // close or to put another object behind.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE thread;
    NTSTATUS status =
        PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, ReaderThread, ext);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID threadObject = nullptr;
    status = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &threadObject, nullptr);
    ZwClose(thread);
    if (!NT_SUCCESS(status)) {
        // Cannot fail for the kernel handle of a thread just made; should it,
        // the stop has no thread to wait for and the fault is logged.
        LogFault(ext->ClassDeviceObject, IO_ERR_INTERNAL_ERROR, status, kReaderNotReferenced);
        return status;
    }
    ext->ReaderThreadObject = threadObject;
    return STATUS_SUCCESS;
}

// Stops in order: no new reads (the reader ends), no reads in flight (the
// abort completes them), no frame in work, no delivery timer; only then are
// the held requests cancelled. When it returns STATUS_SUCCESS no callback of
// the run is left, so the caller may free the stream context or the
// extension; a callback that outlasts the bounded wait is logged and the
// stop returns STATUS_IO_TIMEOUT.
NTSTATUS StopStreaming(CameraExtension* ext)
{
    NTSTATUS status = STATUS_SUCCESS;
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
        // A timer taken out before it fired leaves its reference to the stop;
        // one that fired is ended by its DPC, which sees the stop.
        if (KeCancelTimer(&ext->FrameTimer)) {
            ReleaseRunReference(ext);
        }
        if (ext->RunHeld) {
            ext->RunHeld = FALSE;
            ReleaseRunReference(ext);
        }
        if (!WaitOrLog(ext, &ext->RunDrained, kStopWaitMilliseconds, kWaitRunDrained)) {
            status = STATUS_IO_TIMEOUT;
        }
        // The delivery DPC's last act is the release that ends the wait; it
        // may still be returning from it on another processor, with its
        // KDPC and context in the extension the caller may free next.
        KeFlushQueuedDpcs();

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
    return status;
}

VOID ReleaseRunReference(CameraExtension* ext)
{
    if (InterlockedDecrement(&ext->RunReferences) == 0) {
        KeSetEvent(&ext->RunDrained, IO_NO_INCREMENT, FALSE);
    }
}

BOOLEAN WaitOrLog(CameraExtension* ext, PVOID object, ULONG milliseconds, ULONG what)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    if (KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0) {
        return TRUE;
    }
    LogTimeout(ext, what);
    return FALSE;
}

VOID LogTimeout(CameraExtension* ext, ULONG what)
{
    LogFault(ext->ClassDeviceObject, IO_ERR_TIMEOUT, STATUS_IO_TIMEOUT, what);
}

VOID LogFault(PDEVICE_OBJECT source, NTSTATUS errorCode, NTSTATUS finalStatus, ULONG what)
{
    // The event log is the one place a fault of the driver itself is told.
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(source, static_cast<UCHAR>(sizeof(IO_ERROR_LOG_PACKET))));
    if (entry != nullptr) {
        entry->ErrorCode = errorCode;
        entry->FinalStatus = finalStatus;
        entry->UniqueErrorValue = what;
        IoWriteErrorLogEntry(entry);
    }
}
