// The bulk reader: ReaderThread keeps the ten read slots in flight on the
// frame pipe and recovers the pipe after transfer errors; ReadComplete
// assembles the byte stream into raw frames and hands a complete one, with a
// waiting capture request, to the frame work item.
//
// Accounting that a stop relies on: a FreeSlots unit is taken for every
// submitted read and given back when it completes (or at once when the read
// is not submitted after all), and every read holds one of RunReferences
// from IofCallDriver to the end of its ReadComplete, every frame job one from
// its hand-off to the end of ProcessFrame.
#include "driver/adapter/adapter.h"
#include "driver/streaming/streaming.h"
#include "driver/usb/camera_transfers.h"

namespace {

constexpr ULONG kSlotNone = kReadSlotCount;
// The error class kept for a recovery that could not abort the pipe.
constexpr LONG kRecoveryRetry = 4;
constexpr UCHAR kInvokeAlways = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
// How long the recovery waits for the reads its abort completes.
constexpr ULONG kRecoveryWaitMilliseconds = 2000;

BOOLEAN Stopped(StreamContext* ctx)
{
    return ctx == nullptr || ctx->StreamState == KSSTATE_STOP;
}

VOID GiveBackSlotUnit(CameraExtension* ext)
{
    KeReleaseSemaphore(&ext->FreeSlots, IO_NO_INCREMENT, 1, FALSE);
}

ULONG ClaimSlot(CameraExtension* ext)
{
    for (ULONG i = 0; i < kReadSlotCount; ++i) {
        if (InterlockedCompareExchange(&ext->ReadSlots[i].Busy, 1, 0) == 0) {
            return i;
        }
    }
    return kSlotNone;
}

VOID SubmitSlot(CameraExtension* ext, ReadSlot* slot)
{
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = slot->Urb->UrbBulkOrInterruptTransfer;
    transfer.Hdr.Status = USBD_STATUS_SUCCESS;
    transfer.TransferBufferLength = kReadSlotBytes;
    transfer.TransferBuffer = slot->Buffer;
    transfer.TransferBufferMDL = nullptr;
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

    // The IRP came back completed from the last read: new again before it goes down.
    IoReuseIrp(slot->Irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = slot->StackLocation;
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = slot->Urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->CompletionRoutine = ReadComplete;
    next->Context = ext;
    next->Control = kInvokeAlways;

    InterlockedIncrement(&ext->RunReferences);
    IofCallDriver(ext->PhysicalDeviceObject, slot->Irp);
}

// Waits until every read in flight has given its FreeSlots unit back: the
// reader holds unitsHeld of them itself. The units are collected one by one
// as the completions give them, then returned. A stop ends the wait early;
// FALSE when no read came back for kRecoveryWaitMilliseconds.
BOOLEAN WaitForReadsBack(CameraExtension* ext, ULONG unitsHeld)
{
    PVOID objects[2] = {&ext->FreeSlots, &ext->StopEvent};
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(kRecoveryWaitMilliseconds) * 10000;
    ULONG collected = 0;
    BOOLEAN back = TRUE;
    while (unitsHeld + collected < kReadSlotCount) {
        const NTSTATUS wait =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
        if (wait != STATUS_WAIT_0) {
            if (wait == STATUS_WAIT_0 + 1) {
                // The stop's signal is the reader's to see in its loop.
                KeSetEvent(&ext->StopEvent, IO_NO_INCREMENT, FALSE);
            } else {
                back = FALSE;
            }
            break;
        }
        ++collected;
    }
    if (collected > 0) {
        KeReleaseSemaphore(&ext->FreeSlots, IO_NO_INCREMENT, static_cast<LONG>(collected), FALSE);
    }
    return back;
}

// After a transfer error: abort the frame pipe, wait for the aborted reads to
// come back, reset port and pipe. A camera that is no longer connected ends
// the run instead. The reader holds unitsHeld FreeSlots units (the slot it
// claimed for its next read).
VOID RecoverFramePipe(CameraExtension* ext, StreamContext* ctx, ULONG unitsHeld)
{
    ULONG portStatus = 0;
    NTSTATUS status = GetPortStatus(ext, &ext->RecoveryRequest, &portStatus);
    if (!NT_SUCCESS(status) || (portStatus & USBD_PORT_CONNECTED) == 0) {
        ctx->StreamState = KSSTATE_STOP;
        return;
    }
    if (!NT_SUCCESS(SendPipeRequest(ext, &ext->RecoveryRequest, ext->FramePipe, URB_FUNCTION_ABORT_PIPE))) {
        // Without the abort nothing ends the reads in flight while the camera
        // is quiet, and waiting for them could last until the stop. The
        // error is kept: the next pass tries the whole recovery again.
        InterlockedCompareExchange(&ext->TransferError, kRecoveryRetry, 0);
        return;
    }
    // The abort completes the reads in flight promptly; a read it leaves out
    // is a fault of the bus, logged, and the recovery goes on without it.
    if (!WaitForReadsBack(ext, unitsHeld)) {
        LogTimeout(ext, kWaitRecoveryReads);
    }
    ResetPort(ext, &ext->RecoveryRequest);
    SendPipeRequest(ext, &ext->RecoveryRequest, ext->FramePipe, URB_FUNCTION_RESET_PIPE);
    // The aborted reads reported errors of their own; they are not news.
    InterlockedExchange(&ext->TransferError, 0);
}

// Hands the complete frame in AssemblyFrame on to the work item together with
// the oldest waiting capture request, or drops it (the RawFrame is then
// reused by the next frame). Runs in ReadComplete.
VOID HandOffFrame(CameraExtension* ext, StreamContext* ctx)
{
    if (static_cast<ULONG>(ext->ReadyWrite + 1) % kReadyRingSize == static_cast<ULONG>(ext->ReadyRead)) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&ext->RequestLock, &irql);
    const BOOLEAN requestWaiting = ctx->WaitingRead != ctx->WaitingWrite;
    KeReleaseSpinLock(&ext->RequestLock, irql);
    if (!requestWaiting) {
        return;
    }
    // Only one frame is processed at a time; a frame arriving meanwhile is
    // dropped, and whoever holds the token lowers it to 0 at its end.
    if (InterlockedIncrement(&ext->WorkPending) != 1) {
        return;
    }
    if (ext->RawDoneIndex == ext->RawWriteIndex) {
        ReleaseWorkToken(ext);
        return;
    }

    // The ring may have been emptied since the look above (a stop sweep
    // resets the indices); a cancelled request leaves an empty entry.
    PHW_STREAM_REQUEST_BLOCK srb = nullptr;
    KeAcquireSpinLock(&ext->RequestLock, &irql);
    if (ctx->WaitingRead != ctx->WaitingWrite) {
        srb = ctx->WaitingRequests[ctx->WaitingRead];
        ctx->WaitingRequests[ctx->WaitingRead] = nullptr;
        ctx->WaitingRead = (ctx->WaitingRead + 1) % kWaitingRingSize;
    }
    KeReleaseSpinLock(&ext->RequestLock, irql);
    if (srb == nullptr) {
        ReleaseWorkToken(ext);
        return;
    }

    auto* job = static_cast<FrameJob*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FrameJob), kPoolTag));
    if (job == nullptr) {
        CompleteStreamRequest(srb, STATUS_CANCELLED);
        ReleaseWorkToken(ext);
        return;
    }
    // On the stream class's device object of this camera, which belongs to
    // this driver: the item's reference on it keeps the driver loaded until
    // ProcessFrame has returned, past the run reference it gives last.
    PIO_WORKITEM item = IoAllocateWorkItem(ext->ClassDeviceObject);
    if (item == nullptr) {
        CompleteStreamRequest(srb, STATUS_CANCELLED);
        ExFreePool(job);
        ReleaseWorkToken(ext);
        return;
    }
    job->Extension = ext;
    job->Request = srb;
    job->WorkItem = item;
    job->Frame = ext->AssemblyFrame;
    // This read's own reference keeps the count above 0 meanwhile.
    InterlockedIncrement(&ext->RunReferences);
    IoQueueWorkItem(item, ProcessFrame, DelayedWorkQueue, job);
    InterlockedIncrement(&ext->NewFrameNeeded);
}

// Stream time from the graph's master clock, or -1 when the pin has none.
LONGLONG StreamTimeNow(CameraExtension* ext, StreamContext* ctx)
{
    const HANDLE clock = ctx->MasterClock;
    if (clock == nullptr) {
        return -1;
    }
    HW_TIME_CONTEXT time = {};
    time.HwDeviceExtension = reinterpret_cast<decltype(time.HwDeviceExtension)>(ext);
    time.HwStreamObject = ctx->StreamObject;
    time.Function = TIME_GET_STREAM_TIME;
    StreamClassQueryMasterClockSync(clock, &time);
    return static_cast<LONGLONG>(time.Time);
}

// One successful read of n bytes. Frames arrive as TransfersPerFrame - 1 full
// reads and one short last read of LastTransferBytes; anything else abandons
// the partial frame, and the stream falls into step again at the next short
// read. So does a length above what the slot holds (a faulty bus): nothing
// of such a read is copied.
VOID AssembleTransfer(CameraExtension* ext, StreamContext* ctx, const UCHAR* data, ULONG n)
{
    if (ReadNoFence(&ext->NewFrameNeeded) == 1) {
        InterlockedDecrement(&ext->NewFrameNeeded);
        if (ext->RawWriteIndex != ext->RawDoneIndex) {
            ext->AssemblyFrame = ext->RawFrames[ext->RawWriteIndex];
            ext->RawWriteIndex = (ext->RawWriteIndex + 1) % kRawFrameCount;
        }
    }

    // Read once: a format change may rewrite them between two reads. The
    // bounds are checked whatever they say, so a mixed pair can only cost
    // the frame, never a write outside the RawFrame.
    const ULONG perFrame = ext->TransfersPerFrame;
    LONG left = ReadNoFence(&ext->TransfersLeft);
    const ULONG last = ext->LastTransferBytes;

    // The wire carries no frame marker: a run of missing transfers (lost, or
    // sent while no read was pending) whose count fits the pattern would join
    // the head of one frame to the tail of a later one. A frame's transfers
    // follow each other at once, frames a period apart, so a partial frame
    // that waited half a period for this transfer is abandoned and this
    // transfer starts a new frame. Without a master clock there is no time to
    // go by.
    const LONGLONG now = StreamTimeNow(ext, ctx);
    if (left != static_cast<LONG>(perFrame) && now >= 0 && ext->LastTransferTime >= 0 &&
        now - ext->LastTransferTime > ctx->AvgTimePerFrame / 2) {
        left = static_cast<LONG>(perFrame);
        InterlockedExchange(&ext->TransfersLeft, left);
    }
    ext->LastTransferTime = now;
    PUCHAR frame = ext->AssemblyFrame;
    const LONG index = static_cast<LONG>(perFrame) - left;
    const ULONGLONG offset = static_cast<ULONGLONG>(index < 0 ? 0 : index) * kReadSlotBytes;
    const BOOLEAN fits = frame != nullptr && index >= 0 && offset + n <= kRawFrameBytes;

    if (n == kReadSlotBytes && left > 1 && fits) {
        RtlCopyMemory(frame + offset, data, n);
        InterlockedDecrement(&ext->TransfersLeft);
        return;
    }
    InterlockedExchange(&ext->TransfersLeft, static_cast<LONG>(perFrame));
    if (n < kReadSlotBytes && left == 1 && n == last && fits) {
        RtlCopyMemory(frame + offset, data, n);
        HandOffFrame(ext, ctx);
    }
}

}  // namespace

VOID NTAPI ReaderThread(PVOID context)
{
    auto* ext = static_cast<CameraExtension*>(context);
    PVOID objects[2] = {&ext->FreeSlots, &ext->StopEvent};

    for (;;) {
        NTSTATUS wait = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        // Only a wait that FreeSlots ended took a unit.
        const BOOLEAN haveUnit = wait == STATUS_WAIT_0;
        StreamContext* ctx = OpenStreamContext(ext);
        if (Stopped(ctx)) {
            if (haveUnit) {
                GiveBackSlotUnit(ext);
            }
            break;
        }

        const ULONG slot = haveUnit ? ClaimSlot(ext) : kSlotNone;
        if (InterlockedExchange(&ext->TransferError, 0) != 0) {
            RecoverFramePipe(ext, ctx, slot == kSlotNone ? 0 : 1);
        }
        if (slot == kSlotNone) {
            continue;
        }
        if (Stopped(ctx)) {
            InterlockedExchange(&ext->ReadSlots[slot].Busy, 0);
            GiveBackSlotUnit(ext);
            continue;
        }
        SubmitSlot(ext, &ext->ReadSlots[slot]);
    }

    // The camera may have gone (the run ended here, not in StopStreaming):
    // the application gets every held request back now.
    StreamContext* ctx = OpenStreamContext(ext);
    if (ctx != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&ext->RequestLock, &irql);
        CancelHeldRequests(ctx);
        KeReleaseSpinLock(&ext->RequestLock, irql);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// IRP completion of every bulk read, at DISPATCH_LEVEL or below. The IRP
// always stays with its slot for the next read.
NTSTATUS NTAPI ReadComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)device;
    auto* ext = static_cast<CameraExtension*>(context);
    StreamContext* ctx = OpenStreamContext(ext);

    ReadSlot* slot = nullptr;
    for (ULONG i = 0; i < kReadSlotCount && slot == nullptr; ++i) {
        if (ext->ReadSlots[i].Irp == irp) {
            slot = &ext->ReadSlots[i];
        }
    }

    // After a stop the slot stays busy until StopStreaming frees them all.
    if (!Stopped(ctx) && slot != nullptr) {
        const USBD_STATUS usbdStatus = slot->Urb->UrbHeader.Status;
        if (!NT_SUCCESS(irp->IoStatus.Status) || !USBD_SUCCESS(usbdStatus)) {
            LONG errorClass = 4;
            if (usbdStatus == USBD_STATUS_INVALID_PARAMETER) {
                errorClass = 1;
            } else if (usbdStatus == USBD_STATUS_BABBLE_DETECTED) {
                errorClass = 2;
            } else if (usbdStatus == USBD_STATUS_XACT_ERROR) {
                errorClass = 3;
            }
            InterlockedExchange(&ext->TransferError, errorClass);
        } else {
            AssembleTransfer(ext, ctx, slot->Buffer, slot->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
        }
        InterlockedExchange(&slot->Busy, 0);
    }
    GiveBackSlotUnit(ext);
    // The last touch of the extension: a stop waits for this reference.
    ReleaseRunReference(ext);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
