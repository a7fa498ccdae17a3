/*
 * Plays the USB bus beneath the driver and brings a camera up on it. A request reaches the static
 * Dispatch, which finds the bus object through the device extension; Handle records the URB, fills
 * in the scripted answer and passes the IRP to Finish, which completes it at once or from a thread
 * of its own. The records and the thread list share one mutex that is not recursive, so Handle
 * releases it before calling Finish. The script fields are read without it and must be set before
 * requests arrive.
 */
#include "tests/driver/driver_fixture.h"

#include <algorithm>
#include <cstring>

#include "driver/adapter/adapter.h"

namespace drivertest {

// ------------------------------------------------------------ scripted bus
ScriptedBus::ScriptedBus(int endpoints)
    : deviceDescriptor(DeviceDescriptorBytes()), configDescriptor(ConfigurationDescriptorBytes(endpoints))
{
    // Only internal device control gets a handler, the route by which URBs travel. The device
    // extension points back at this object, so the object must stay at its address while the
    // driver holds the device.
    driver_.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    device_.DriverObject = &driver_;
    device_.StackSize = 1;
    device_.DeviceExtension = this;
}

// Destroying a thread that was not joined ends the program, and a pended completion may still be
// using this bus. No new request may arrive by now, as the list is walked without the lock.
ScriptedBus::~ScriptedBus()
{
    for (std::thread& completer : completers_) {
        completer.join();
    }
}

NTSTATUS ScriptedBus::Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    return static_cast<ScriptedBus*>(device->DeviceExtension)->Handle(irp);
}

NTSTATUS ScriptedBus::Finish(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    if (!pend) {
        // Completion may release the IRP, so it is not touched afterwards and the status returned
        // comes from the parameter.
        IoCompleteRequest(irp, IO_NO_INCREMENT_BOOST);
        return status;
    }
    // Marked before the thread exists: once that runs, it may complete the IRP at any moment, and
    // then the IRP must no longer be touched.
    IoMarkIrpPending(irp);
    std::lock_guard lock(mutex_);
    // A bus completes at DISPATCH_LEVEL.
    completers_.emplace_back([irp] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCompleteRequest(irp, IO_NO_INCREMENT_BOOST);
        KeLowerIrql(old);
    });
    return STATUS_PENDING;
}

NTSTATUS ScriptedBus::Handle(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
        stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        return Finish(irp, STATUS_INVALID_PARAMETER);
    }
    URB* urb = static_cast<URB*>(stack->Parameters.Others.Argument1);
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
        {
            // The lock is held only for the record. Finish takes the same mutex when pending, and
            // a completion run inline may send the next request back into Handle.
            std::lock_guard lock(mutex_);
            descriptors_.push_back({request.DescriptorType, request.TransferBufferLength});
        }
        const std::vector<uint8_t>& bytes =
            request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE ? deviceDescriptor : configDescriptor;
        // Copies no more than was asked for or is there, and reports that number: 9 bytes asked of
        // a 32-byte descriptor give 9, and 255 asked give 32. The length asked for was recorded
        // above, before it is overwritten here.
        const ULONG n = std::min<ULONG>(request.TransferBufferLength, ULONG(bytes.size()));
        std::memcpy(request.TransferBuffer, bytes.data(), n);
        request.TransferBufferLength = n;
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        return Finish(irp, STATUS_SUCCESS);
    }
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        USBD_INTERFACE_INFORMATION& info = urb->UrbSelectConfiguration.Interface;
        {
            std::lock_guard lock(mutex_);
            ++selections_;
            // Handles are addresses of the eight tokens, the same that PipeHandle returns, so a
            // test can match a transfer to its endpoint. Pipes beyond the eighth are neither
            // recorded nor given a handle.
            for (ULONG i = 0; i < info.NumberOfPipes && i < std::size(pipeTokens_); ++i) {
                pipes_.push_back({info.Pipes[i].MaximumTransferSize});
                info.Pipes[i].PipeHandle = &pipeTokens_[i];
            }
        }
        // The URB and the IRP carry separate statuses, so a script can make either one fail alone.
        urb->UrbHeader.Status = selectUrbStatus;
        return Finish(irp, selectStatus);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the length is cut below, so the record shows what the driver asked
            // for. OUT data is copied as well, because the buffer is the driver's and may change
            // after completion.
            bulk_.push_back(transfer);
            if ((transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0) {
                const auto* data = static_cast<const uint8_t*>(transfer.TransferBuffer);
                outData_.emplace_back(data, data + transfer.TransferBufferLength);
            }
        }
        // Scripts a short transfer: with bulkBytes at 100, a request for 512 reports 100 and one
        // for 64 still reports 64.
        if (bulkBytes != ~0u) {
            transfer.TransferBufferLength = std::min(transfer.TransferBufferLength, bulkBytes);
        }
        urb->UrbHeader.Status = NT_SUCCESS(bulkStatus) ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
        return Finish(irp, bulkStatus);
    }
    default:
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        return Finish(irp, STATUS_SUCCESS);
    }
}

// This and the other record getters return copies made under the lock, so a test can look at them
// while the driver is still sending requests.
std::vector<ScriptedBus::DescriptorRequest> ScriptedBus::Descriptors()
{
    std::lock_guard lock(mutex_);
    return descriptors_;
}

std::vector<ScriptedBus::PipeSetup> ScriptedBus::SelectedPipes()
{
    std::lock_guard lock(mutex_);
    return pipes_;
}

int ScriptedBus::Selections()
{
    std::lock_guard lock(mutex_);
    return selections_;
}

std::vector<_URB_BULK_OR_INTERRUPT_TRANSFER> ScriptedBus::BulkTransfers()
{
    std::lock_guard lock(mutex_);
    return bulk_;
}

std::vector<std::vector<uint8_t>> ScriptedBus::OutData()
{
    std::lock_guard lock(mutex_);
    return outData_;
}

// ------------------------------------------------------------------ camera
std::unique_ptr<Camera> Camera::Create(PDEVICE_OBJECT pdo, NTSTATUS* status)
{
    NTSTATUS created = STATUS_UNSUCCESSFUL;
    auto camera = std::make_unique<Camera>();
    camera->device = standin::Device::Create(pdo, &created);
    if (status != nullptr) {
        *status = created;
    }
    // The status is handed out before this return, so a caller that gets null can still see why.
    if (!camera->device) {
        return nullptr;
    }
    return camera;
}

std::array<uint8_t, 48> BytesOf(const CameraCommand& command)
{
    std::array<uint8_t, 48> bytes;
    // Copies exactly the array's 48 bytes, so CameraCommand must be at least that long.
    std::memcpy(bytes.data(), &command, bytes.size());
    return bytes;
}

NTSTATUS Camera::SetSetting(ULONG id, ULONG value)
{
    return device->SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, &value, 4);
}

ULONG Camera::GetSetting(ULONG id, ULONG* returned)
{
    // The buffer starts with a known value, so a get that succeeds without writing anything
    // returns the sentinel and can be told from a real reading.
    ULONG value = kSettingSentinel;
    EXPECT_EQ(device->GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, &value, 4, returned), STATUS_SUCCESS)
        << "id " << id;
    return value;
}

}  // namespace drivertest
