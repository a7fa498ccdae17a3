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

NTSTATUS GetPortStatus(PDEVICE_OBJECT device, PULONG portStatus)
{
    *portStatus = 0;
    return CallBusSync(device, IOCTL_INTERNAL_USB_GET_PORT_STATUS, portStatus);
}

NTSTATUS ResetPort(CameraExtension* ext)
{
    return CallBusSync(ext->PhysicalDeviceObject, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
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
