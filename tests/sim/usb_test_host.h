// The host side of the USB bus for camera tests: reads descriptors, selects
// the configuration, sends command blocks, reads the status endpoint and
// keeps bulk reads queued on the frame endpoint, recording how each one
// completed. Requests go through the stand-in bus exactly as the driver's do.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel.h"
#include "platform/usb.h"
#include "platform/usb_bus.h"

namespace sim_test {

// One finished frame read: the IRP's status, the URB's own status, and the bytes cut to the length
// the transfer reported.
struct CompletedRead {
    NTSTATUS status;
    USBD_STATUS usbd;
    std::vector<uint8_t> data;
};

class UsbTestHost {
public:
    // The bus must outlive the host, whose destructor still submits requests to this device.
    explicit UsbTestHost(standin::UsbBus& bus) : device_(bus.PhysicalDeviceObject()) {}
    ~UsbTestHost()
    {
        // Pipes are aborted before the IRPs are freed, because an IRP, its URB and its buffer must
        // not go while the read is still pending.
        for (USBD_PIPE_HANDLE pipe : pipes_) {
            URB urb{};
            urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
            urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
            urb.UrbPipeRequest.PipeHandle = pipe;
            Submit(&urb);
        }
        // ReadDone keeps the I/O manager from finishing these IRPs, so freeing them is left to the
        // host.
        for (auto& read : reads_) IoFreeIrp(read->irp);
    }
    UsbTestHost(const UsbTestHost&) = delete;
    UsbTestHost& operator=(const UsbTestHost&) = delete;

    // Sends one URB and blocks until it completes. The event, the status block and the caller's
    // URB are in use until then, which is why a pending result must be waited out here. The return
    // value is the IRP's status; the URB carries its own in its header.
    NTSTATUS Submit(URB* urb)
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK status{};
        // An IRP built this way is freed by the I/O manager when it completes, so there is no
        // IoFreeIrp here.
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device_, nullptr, 0, nullptr, 0, TRUE,
                                                 &event, &status);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
        NTSTATUS result = IofCallDriver(device_, irp);
        if (result == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            result = status.Status;
        }
        return result;
    }

    // Asks for up to length bytes and trims the result to what the device returned; empty when the
    // request fails.
    std::vector<uint8_t> Descriptor(uint8_t type, uint32_t length)
    {
        std::vector<uint8_t> buffer(length);
        URB urb{};
        auto& r = urb.UrbControlDescriptorRequest;
        r.Hdr.Length = sizeof r;
        r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        r.TransferBuffer = buffer.data();
        r.TransferBufferLength = length;
        r.DescriptorType = type;
        if (!NT_SUCCESS(Submit(&urb))) return {};
        buffer.resize(r.TransferBufferLength);
        return buffer;
    }

    // Selects the first interface of the configuration, as the driver does;
    // returns its pipes in endpoint order.
    std::vector<USBD_PIPE_INFORMATION> Configure()
    {
        // The first 9 bytes are the fixed header, whose bytes 2 and 3 hold the total length, low
        // byte first. The second request uses it: 39 and 0 give 39 | 0 << 8 = 39 bytes.
        std::vector<uint8_t> config = Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 9);
        if (config.size() < 9) return {};
        config = Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, config[2] | config[3] << 8);
        auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        // A criterion of -1 matches anything, so the search from the start finds the first
        // interface.
        PUSB_INTERFACE_DESCRIPTOR interface =
            USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, -1, -1, -1, -1, -1);
        if (interface == nullptr) return {};
        // The entry with a null descriptor ends the list.
        USBD_INTERFACE_LIST_ENTRY list[2] = {{interface, nullptr}, {nullptr, nullptr}};
        PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list);
        // The request builder points list[0].Interface into the URB it allocated, so info is valid
        // only until ExFreePool below.
        PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
        // The limits must be set before the URB is submitted. Pipe 1 gets 2 MiB, enough for the
        // 512 KiB frame reads; 128 bytes cover the 48-byte commands and 64-byte status reads.
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) info->Pipes[i].MaximumTransferSize = i == 1 ? 2097152 : 128;
        std::vector<USBD_PIPE_INFORMATION> pipes;
        // Copied out while the URB still exists; if either status is a failure, the result stays
        // empty and no handle is kept.
        if (NT_SUCCESS(Submit(urb)) && USBD_SUCCESS(urb->UrbHeader.Status))
            pipes.assign(info->Pipes, info->Pipes + info->NumberOfPipes);
        ExFreePool(urb);
        for (const auto& pipe : pipes) pipes_.push_back(pipe.PipeHandle);
        return pipes;
    }

    // A bulk transfer on the pipe of this index; returns the URB's USBD status.
    USBD_STATUS Transfer(size_t pipe, bool in, void* buffer, uint32_t& length)
    {
        // On entry length is the buffer's size, on return the count the URB reports. Configure
        // must have succeeded first, or pipes_.at throws std::out_of_range.
        URB urb{};
        auto& t = urb.UrbBulkOrInterruptTransfer;
        t.Hdr.Length = sizeof t;
        t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        t.PipeHandle = pipes_.at(pipe);
        t.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT) | USBD_SHORT_TRANSFER_OK;
        t.TransferBuffer = buffer;
        t.TransferBufferLength = length;
        Submit(&urb);
        length = t.TransferBufferLength;
        return t.Hdr.Status;
    }

    // Sends a block on pipe 0. The copy is there because a transfer buffer is not const; the
    // updated length stays in this local parameter.
    USBD_STATUS Command(const uint8_t* block, uint32_t length = 48)
    {
        std::vector<uint8_t> copy(block, block + length);
        return Transfer(0, false, copy.data(), length);
    }

    std::array<uint8_t, 64> ReadStatus()
    {
        std::array<uint8_t, 64> status;
        // Bytes the transfer does not write keep 0xEE, so a short or failed read can be told from
        // a block of zeros.
        status.fill(0xEE);
        uint32_t length = 64;
        Transfer(2, true, status.data(), length);
        return status;
    }

    // Queues count 512 KiB reads on the frame pipe.
    void QueueReads(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            auto read = std::make_unique<Read>();
            read->host = this;
            read->buffer.resize(524288);
            // The IRP is allocated directly rather than built for an event, so that it can stay
            // pending while the caller goes on.
            read->irp = IoAllocateIrp(CCHAR(device_->StackSize + 1), FALSE);
            auto& t = read->urb.UrbBulkOrInterruptTransfer;
            t.Hdr.Length = sizeof t;
            t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
            t.PipeHandle = pipes_.at(1);
            t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
            t.TransferBuffer = read->buffer.data();
            t.TransferBufferLength = uint32_t(read->buffer.size());
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(read->irp);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
            next->Parameters.Others.Argument1 = &read->urb;
            // The three TRUE values ask for the routine on success, error and cancellation alike,
            // so a read ended by an abort is recorded too.
            IoSetCompletionRoutine(read->irp, ReadDone, read.get(), TRUE, TRUE, TRUE);
            // Taken before the move below, which leaves read null. The Read itself does not move
            // when reads_ grows, so the pointers into it stay valid.
            Read* raw = read.get();
            {
                // Released before the IRP is sent: a read may complete inside IofCallDriver, and
                // ReadDone locks the same non-recursive mutex.
                std::lock_guard lock(mutex_);
                reads_.push_back(std::move(read));
            }
            IofCallDriver(device_, raw->irp);
        }
    }

    // Swapping empties the list, so each completion is handed out once, in the order recorded.
    std::vector<CompletedRead> TakeCompleted()
    {
        std::vector<CompletedRead> taken;
        std::lock_guard lock(mutex_);
        taken.swap(completed_);
        return taken;
    }
    // Counts only completions not yet taken by TakeCompleted.
    size_t CompletedCount()
    {
        std::lock_guard lock(mutex_);
        return completed_.size();
    }

    // Called at each completion, in the completing thread, before it is recorded.
    std::function<void(const CompletedRead&)> onCompletion;

private:
    // Everything a queued read points to, kept in one heap object. A finished read is neither
    // queued again nor released before the host goes.
    struct Read {
        UsbTestHost* host;
        PIRP irp;
        URB urb{};
        std::vector<uint8_t> buffer;
    };

    // Copies the result out of the Read, shows it to onCompletion, then records it.
    static NTSTATUS NTAPI ReadDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* read = static_cast<Read*>(context);
        const auto& t = read->urb.UrbBulkOrInterruptTransfer;
        CompletedRead done{irp->IoStatus.Status, t.Hdr.Status,
                           std::vector<uint8_t>(read->buffer.begin(), read->buffer.begin() + t.TransferBufferLength)};
        // Called without the mutex held, so the callback may itself use CompletedCount,
        // TakeCompleted or QueueReads.
        if (read->host->onCompletion) read->host->onCompletion(done);
        std::lock_guard lock(read->host->mutex_);
        read->host->completed_.push_back(std::move(done));
        // Stops further completion processing of the IRP, which the host still owns.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT device_;
    // Filled by Configure; index 0 takes commands, 1 delivers frames and 2 the status.
    std::vector<USBD_PIPE_HANDLE> pipes_;
    // Guards completed_ and the additions to reads_, since completions may arrive on another
    // thread.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Read>> reads_;
    std::vector<CompletedRead> completed_;
};

}  // namespace sim_test
