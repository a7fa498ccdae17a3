#include "driver/usb/camera_transfers.h"

NTSTATUS CallBusSync(PDEVICE_OBJECT device, ULONG ioControlCode, PVOID argument)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, device, nullptr, 0, nullptr, 0, TRUE, &event, &ioStatus);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    NTSTATUS status = IofCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

// The URB's own header status is left to the callers that care about it.
NTSTATUS SubmitUrbSync(CameraExtension* ext, URB* urb)
{
    return CallBusSync(ext->PhysicalDeviceObject, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}

namespace {

// Hands the IRP back to its sender, which waits on Done.
NTSTATUS NTAPI BusRequestComplete(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The completion runs whether the bus completes the IRP at once or later, so
// the wait on Done follows every send; after it the IRP is free to reuse.
NTSTATUS SendBusRequest(CameraExtension* ext, BusRequest* request, ULONG ioControlCode, PVOID argument)
{
    // The IRP came back completed from the last request: new again before it goes down.
    IoReuseIrp(request->Irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = request->StackLocation;
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.Others.Argument1 = argument;
    IoSetCompletionRoutine(request->Irp, BusRequestComplete, &request->Done, TRUE, TRUE, TRUE);

    IofCallDriver(ext->PhysicalDeviceObject, request->Irp);
    KeWaitForSingleObject(&request->Done, Executive, KernelMode, FALSE, nullptr);
    return request->Irp->IoStatus.Status;
}

}  // namespace

NTSTATUS SendPipeRequest(CameraExtension* ext, BusRequest* request, USBD_PIPE_HANDLE pipe, USHORT function)
{
    if (pipe == nullptr) {
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(request->Urb, sizeof(_URB_PIPE_REQUEST));
    request->Urb->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    request->Urb->UrbPipeRequest.Hdr.Function = function;
    request->Urb->UrbPipeRequest.PipeHandle = pipe;
    return SendBusRequest(ext, request, IOCTL_INTERNAL_USB_SUBMIT_URB, request->Urb);
}

NTSTATUS GetPortStatus(CameraExtension* ext, BusRequest* request, PULONG portStatus)
{
    *portStatus = 0;
    return SendBusRequest(ext, request, IOCTL_INTERNAL_USB_GET_PORT_STATUS, portStatus);
}

NTSTATUS ResetPort(CameraExtension* ext, BusRequest* request)
{
    return SendBusRequest(ext, request, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
}

namespace {

VOID BuildBulkTransfer(URB* urb, USBD_PIPE_HANDLE pipe, ULONG flags, PVOID buffer, ULONG length)
{
    RtlZeroMemory(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = pipe;
    transfer.TransferFlags = flags;
    transfer.TransferBufferLength = length;
    transfer.TransferBuffer = buffer;
    transfer.TransferBufferMDL = nullptr;
    transfer.UrbLink = nullptr;
}

}  // namespace

// A command that cannot be sent is lost: the next block that goes out carries
// the then-current values.
VOID SendCameraCommand(CameraExtension* ext)
{
    URB* urb =
        static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), kPoolTag));
    if (urb == nullptr) {
        return;
    }
    // Sent straight from the extension: the caller's lock keeps it still.
    BuildBulkTransfer(urb, ext->CommandPipe, USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK, &ext->CommandBlock,
                      sizeof(CameraCommand));
    SubmitUrbSync(ext, urb);
    ExFreePool(urb);
}

// A read that fails or delivers fewer bytes leaves the rest of StatusBlock as
// it was, so a one-shot read then returns the previous answer.
VOID ReadCameraStatus(CameraExtension* ext)
{
    if (ext->StatusPipe == nullptr) {
        return;
    }
    URB* urb =
        static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), kPoolTag));
    if (urb == nullptr) {
        return;
    }
    BuildBulkTransfer(urb, ext->StatusPipe, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, &ext->StatusBlock,
                      sizeof(CameraStatus));
    SubmitUrbSync(ext, urb);
    ExFreePool(urb);
}

// CommandLock is a synchronization event, signalled while free: a wait takes
// it and resets it, a set gives it back and wakes one waiter.
VOID LockCommandBlock(CameraExtension* ext)
{
    KeWaitForSingleObject(&ext->CommandLock, Executive, KernelMode, FALSE, nullptr);
}

VOID UnlockCommandBlock(CameraExtension* ext)
{
    KeSetEvent(&ext->CommandLock, IO_NO_INCREMENT, FALSE);
}
