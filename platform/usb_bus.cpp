/*
 * Plays the bus under the USB driver: it takes the IRPs sent to its physical device object,
 * answers them with the help of a device model, and completes them at once or later. Requests are
 * sorted by control code and URB function and end in Finish, except that IN transfers wait on
 * their pipe until CompleteIn, an abort or an unplug decides them. Deferred completions pass
 * through one queue, run by the completion thread or, in inline mode, by the threads that queue
 * them. One mutex guards the state and is released around completion routines and model calls,
 * because both may call back into the bus. Whoever queues a completion must release the mutex and
 * then call AfterEnqueue, or inline mode would leave it waiting.
 */
#include "platform/usb_bus.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "platform/kernel_internal.h"
#include "platform/standin.h"
#include "platform/usb_requests.h"

namespace standin {
namespace {

// Answers IRPs of another major function and unknown control codes.
constexpr NTSTATUS kStatusInvalidDeviceRequest = (NTSTATUS)0xC0000010;

// The URB is kept beside its IRP so that whoever decides the transfer can write length and status
// without looking at the IRP's stack location.
struct PendingTransfer {
    PIRP irp;
    PURB urb;
};

// The address of a Pipe is its pipe handle (see PipeByHandle), so each one lives behind a
// unique_ptr and does not move when the vector grows.
struct Pipe : BusPipe {
    std::deque<PendingTransfer> pendingIn;  // in submission order
    // Goes down only after the completion routine has returned, so a completion still running also
    // makes Finish queue later ones behind it.
    size_t queuedCompletions = 0;           // this pipe's completions waiting in the bus queue
};

// Status and length are already in the IRP and URB when an entry is queued; running it only hands
// the IRP back.
struct Completion {
    PIRP irp;
    Pipe* pipe;                   // null for requests of no pipe
    std::optional<uint64_t> tag;  // the device's tag of an IN transfer
};

// The tag of the transfer whose completion routine this thread runs.
thread_local std::optional<uint64_t> completingTag;

NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp);

}  // namespace

// The methods marked "Caller holds mutex" rely on the caller's lock. The request handlers, Finish
// and the queue runners take it themselves, and since std::mutex is not recursive they must be
// called without it.
struct UsbBus::Impl {
    Impl(UsbDeviceModel& model, UsbBusOptions options) : model(model), options(options), random(options.seed) {}

    UsbDeviceModel& model;
    const UsbBusOptions options;
    DRIVER_OBJECT driver{};
    DEVICE_OBJECT device{};
    // Configuration and interface handles: addresses nobody else hands out.
    UCHAR handleTokens[1 + kMaxSelectedInterfaces] = {};

    std::mutex mutex;                          // guards every field below
    std::condition_variable changed;           // queue, completions and pending transfers moved
    std::vector<std::unique_ptr<Pipe>> pipes;  // see PipeOf
    // Decided completions, run in this order by the completion thread (or,
    // inline, by the thread that queued them): one queue keeps each pipe's
    // completions in order.
    std::deque<Completion> queue;
    // Running totals. The queue is first in, first out with one runner at a time, so a value of
    // enqueued read under the mutex marks a place in the queue, and completed reaching it means
    // everything up to there has run.
    uint64_t enqueued = 0;
    uint64_t completed = 0;
    bool draining = false;  // inline mode: some thread is running the queue
    bool stopping = false;
    bool connected = true;
    std::mt19937_64 random;
    // Lets EndRun skip reseeding while the generator is still in its seeded state.
    bool randomUsed = false;  // since it was seeded
    UsbBusCounters counters;
    uint64_t abortsToFail = 0;  // see FailAborts
    std::thread completionThread;

    // ---------------------------------------------------------- completions

    // Caller holds mutex.
    void Enqueue(PIRP irp, Pipe* pipe, std::optional<uint64_t> tag = std::nullopt)
    {
        // The IRP must already carry its final status and be marked pending: another thread may
        // complete it as soon as the mutex is released.
        queue.push_back({irp, pipe, tag});
        ++enqueued;
        if (pipe != nullptr) {
            ++pipe->queuedCompletions;
        }
        changed.notify_all();
    }

    // Runs one queued completion; called with the lock held, releases it
    // while the driver's routines run.
    void RunFront(std::unique_lock<std::mutex>& lock)
    {
        // Taken out of the queue before the lock is dropped, because other threads may push
        // entries while the routine runs.
        Completion c = queue.front();
        queue.pop_front();
        lock.unlock();
        // Saved and put back, not cleared: the tag belongs to the thread, not to one bus, so a
        // completion run inside another must leave the outer tag as it was.
        const std::optional<uint64_t> outerTag = completingTag;
        completingTag = c.tag;
        CompleteAtDispatch(c.irp);
        completingTag = outerTag;
        lock.lock();
        // Counted after the routine has returned, so WaitCompleted waits for the routine itself
        // and not just for its start. The pipe is used here too, so a Pipe must outlive its queued
        // completions.
        ++completed;
        if (c.pipe != nullptr) {
            --c.pipe->queuedCompletions;
        }
        changed.notify_all();
    }

    void CompletionThread()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !queue.empty() || stopping; });
            // Reached with an empty queue only when stopping, so entries queued before the stop
            // still run before the thread ends.
            if (queue.empty()) {
                return;
            }
            RunFront(lock);
        }
    }

    // Inline mode: the calling thread runs the queue, unless another thread
    // is running it already (that one then picks up what was just queued,
    // which also keeps a completion routine that causes a completion from
    // recursing).
    void RunQueueInline()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (draining) {
            return;
        }
        draining = true;
        // RunFront drops the lock, so the queue is looked at again each round and entries added by
        // the routines are run too.
        while (!queue.empty()) {
            RunFront(lock);
        }
        // Cleared under the same lock hold that found the queue empty. With a gap between the two,
        // an entry could be queued by a thread that still sees draining set, and nobody would run
        // it.
        draining = false;
        changed.notify_all();
    }

    // Call without the mutex, which RunQueueInline takes. With a completion thread there is
    // nothing to do, as Enqueue has already woken it.
    void AfterEnqueue()
    {
        if (options.inlineCompletion) {
            RunQueueInline();
        }
    }

    // Returns once the first target queued completions have run.
    void WaitCompleted(uint64_t target)
    {
        AfterEnqueue();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return completed >= target; });
    }

    // Caller holds mutex.
    bool ChoosePend()
    {
        randomUsed = true;
        // The shift leaves 53 random bits, which a double holds exactly, and the factor 2^-53
        // scales them into [0, 1). A pendFraction of 0 thus pends nothing by chance, 1 pends
        // everything, and 0.25 about one request in four.
        const double draw = double(random() >> 11) * 0x1.0p-53;
        return draw < options.pendFraction;
    }

    // Ends a request that is not a queued IN transfer: completes it before
    // returning its status, or marks it pending and queues its completion.
    // A pipe with completions still queued always pends, so that its
    // completions keep their order.
    NTSTATUS Finish(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status, Pipe* pipe = nullptr)
    {
        // Requests without a URB have no USBD status to report, so usbd is ignored for them.
        if (urb != nullptr) {
            urb->UrbHeader.Status = usbd;
        }
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        bool pend;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The draw comes first so that every request passing here uses up one random number.
            // With the operands swapped, the sequence would depend on how far the queue had got.
            pend = ChoosePend() || (pipe != nullptr && pipe->queuedCompletions > 0);
            if (pend) {
                // Marking and queueing share one lock hold, so no thread can complete the IRP
                // before it is marked.
                IoMarkIrpPending(irp);
                Enqueue(irp, pipe);
            }
        }
        if (pend) {
            AfterEnqueue();  // the IRP may be gone from here on
            return STATUS_PENDING;
        }
        // Outside the lock, since the completion routine may send new requests. The status is
        // returned from the argument because the IRP may be gone afterwards.
        CompleteAtDispatch(irp);
        return status;
    }

    // Pass the pipe when it is known, so that the failure queues behind completions the pipe still
    // has waiting.
    NTSTATUS Reject(PIRP irp, PURB urb, Pipe* pipe = nullptr)
    {
        return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, pipe);
    }

    NTSTATUS Gone(PIRP irp, PURB urb, Pipe* pipe = nullptr)
    {
        return Finish(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED, pipe);
    }

    // Caller holds mutex.
    void FailPending(Pipe& pipe, USBD_STATUS usbd)
    {
        // Moves the transfers to the completion queue in submission order, each with zero bytes
        // transferred. No routine runs here; the caller does that with AfterEnqueue or
        // WaitCompleted once it has released the mutex.
        while (!pipe.pendingIn.empty()) {
            PendingTransfer t = pipe.pendingIn.front();
            pipe.pendingIn.pop_front();
            t.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
            t.urb->UrbHeader.Status = usbd;
            t.irp->IoStatus.Status = StatusFor(usbd);
            t.irp->IoStatus.Information = 0;
            Enqueue(t.irp, &pipe);
        }
    }

    // Caller holds mutex.
    Pipe* PipeByHandle(USBD_PIPE_HANDLE handle)
    {
        // The handle is compared but not dereferenced, so a stale or wrong one gives null.
        for (auto& p : pipes) {
            if (p.get() == handle) {
                return p.get();
            }
        }
        return nullptr;
    }

    // Caller holds mutex.
    Pipe* PipeByAddress(UCHAR address)
    {
        // The whole address is compared, direction bit included: 0x81 and 0x01 are different
        // pipes.
        for (auto& p : pipes) {
            if (p->endpointAddress == address) {
                return p.get();
            }
        }
        return nullptr;
    }

    bool IsConnected()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return connected;
    }

    // One violation per pipe with IN transfers still pending, its message
    // starting with `what`.
    void ReportPendingIn(const std::string& what)
    {
        // Messages are gathered under the lock and reported after it is released. A full one reads
        // "USB bus removed with 2 IN transfer(s) still pending on endpoint 0x81".
        std::vector<std::string> problems;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& pipe : pipes) {
                if (!pipe->pendingIn.empty()) {
                    char endpoint[8];
                    std::snprintf(endpoint, sizeof endpoint, "0x%02X", unsigned(pipe->endpointAddress));
                    problems.push_back(what + std::to_string(pipe->pendingIn.size()) +
                                       " IN transfer(s) still pending on endpoint " + endpoint);
                }
            }
        }
        for (const std::string& problem : problems) {
            ReportViolation(problem);
        }
    }

    // ------------------------------------------------------------- requests

    NTSTATUS Dispatch(PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
            // The USBD status passed along is a filler here, as there is no URB to receive it.
            return Finish(irp, nullptr, USBD_STATUS_SUCCESS, kStatusInvalidDeviceRequest);
        }
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return SubmitUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
            return GetPortStatus(irp, static_cast<PULONG>(stack->Parameters.Others.Argument1));
        case IOCTL_INTERNAL_USB_RESET_PORT:
            return ResetPort(irp);
        default:
            return Finish(irp, nullptr, USBD_STATUS_SUCCESS, kStatusInvalidDeviceRequest);
        }
    }

    NTSTATUS SubmitUrb(PIRP irp, PURB urb)
    {
        if (urb == nullptr) {
            ReportViolation("IOCTL_INTERNAL_USB_SUBMIT_URB sent without a URB in Argument1");
            return Finish(irp, nullptr, USBD_STATUS_SUCCESS, STATUS_INVALID_PARAMETER);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Counts URBs that are rejected later as well, but not a missing one.
            ++counters.urbs;
        }
        // Only the common header is read here. The descriptor, transfer and pipe handlers check
        // Length against their own structure before using its other fields.
        switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            return GetDescriptor(irp, urb);
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return SelectConfiguration(irp, urb);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return BulkTransfer(irp, urb);
        case URB_FUNCTION_ABORT_PIPE:
            return AbortPipe(irp, urb);
        case URB_FUNCTION_RESET_PIPE:
            return ResetPipe(irp, urb);
        default:
            return Finish(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
        }
    }

    NTSTATUS GetDescriptor(PIRP irp, PURB urb)
    {
        _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
        if (r.Hdr.Length != sizeof r || (r.TransferBuffer == nullptr && r.TransferBufferLength > 0) ||
            r.TransferBufferMDL != nullptr) {
            return Reject(irp, urb);
        }
        if (!IsConnected()) {
            return Gone(irp, urb);
        }
        const std::vector<uint8_t> descriptor = model.Descriptor(r.DescriptorType, r.Index);
        // An empty answer means the model has no such descriptor, which is reported as a stalled
        // request with nothing transferred.
        if (descriptor.empty()) {
            r.TransferBufferLength = 0;
            return Finish(irp, urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        }
        // The shorter of the two lengths wins and is written back: asking for 255 bytes of an
        // 18-byte device descriptor returns 18, and asking for the first 9 bytes of a longer
        // configuration descriptor returns 9.
        const ULONG n = ULONG(std::min<size_t>(r.TransferBufferLength, descriptor.size()));
        std::memcpy(r.TransferBuffer, descriptor.data(), n);
        r.TransferBufferLength = n;
        return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }

    // The URB must be laid out as USBD_CreateConfigurationRequestEx builds it:
    // interfaces back to back up to the header Length, each as long as its
    // pipe count says, each an interface of the device with that many
    // endpoints.
    NTSTATUS SelectConfiguration(PIRP irp, PURB urb)
    {
        std::optional<std::vector<PUSBD_INTERFACE_INFORMATION>> interfaces = SelectedInterfaces(urb);
        if (!interfaces) {
            return Reject(irp, urb);
        }
        if (!IsConnected()) {
            return Gone(irp, urb);
        }
        const std::optional<std::vector<InterfaceLayout>> layouts =
            LayoutsOf(model.Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0), *interfaces);
        if (!layouts) {
            return Reject(irp, urb);
        }
        {
            // Held while the pipes are looked up or added, since transfers on other threads search
            // the same list.
            std::lock_guard<std::mutex> lock(mutex);
            AnswerSelectConfiguration(urb, *interfaces, *layouts, handleTokens,
                                      [&](const USB_ENDPOINT_DESCRIPTOR& e, ULONG maximumTransferSize) {
                                          return PipeOf(pipes, e, maximumTransferSize);
                                      });
        }
        // Told before the IRP completes, so the model is configured by the time the driver sees
        // success and starts transfers.
        model.Configured();
        return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }

    NTSTATUS BulkTransfer(PIRP irp, PURB urb)
    {
        _URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
        if (t.Hdr.Length != sizeof t) {
            return Reject(irp, urb);
        }
        const bool in = (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        std::unique_lock<std::mutex> lock(mutex);
        Pipe* pipe = PipeByHandle(t.PipeHandle);
        // The null check must come first, as the later tests use the pipe. The length limit is
        // inclusive: with a limit of 4096, a transfer of 4096 bytes passes and one of 4097 is
        // rejected.
        if (pipe == nullptr || pipe->In() != in || !pipe->TakesTransfers() ||
            t.TransferBufferLength > pipe->maximumTransferSize ||
            (t.TransferBuffer == nullptr && t.TransferBufferLength > 0) || t.TransferBufferMDL != nullptr) {
            lock.unlock();
            // On completion this field means bytes transferred, so failures set it to zero.
            t.TransferBufferLength = 0;
            return Reject(irp, urb, pipe);
        }
        // Tested under the same lock hold that queues the transfer below. Unplug therefore either
        // finds the transfer pending and fails it, or is seen here; none is left waiting on a
        // disconnected bus.
        if (!connected) {
            lock.unlock();
            t.TransferBufferLength = 0;
            return Gone(irp, urb, pipe);
        }
        const UCHAR endpoint = pipe->endpointAddress;
        if (in) {
            // Marked before it becomes visible: another thread may complete
            // it as soon as the lock is released.
            IoMarkIrpPending(irp);
            pipe->pendingIn.push_back({irp, urb});
            changed.notify_all();
            lock.unlock();
            // Called without the lock so that the model may answer with CompleteIn right away. The
            // IRP and URB may already be gone, so only the endpoint copied earlier is passed.
            model.InTransferQueued(endpoint);
            return STATUS_PENDING;
        }
        ++counters.outTransfers;
        lock.unlock();
        const USBD_STATUS usbd =
            model.BulkOut(endpoint, static_cast<const uint8_t*>(t.TransferBuffer), t.TransferBufferLength);
        // An OUT transfer counts as all or nothing: on success the length stays as submitted.
        if (!USBD_SUCCESS(usbd)) {
            t.TransferBufferLength = 0;
        }
        return Finish(irp, urb, usbd, StatusFor(usbd), pipe);
    }

    // The pipe's pending transfers complete (cancelled) before the abort does.
    NTSTATUS AbortPipe(PIRP irp, PURB urb)
    {
        if (urb->UrbPipeRequest.Hdr.Length != sizeof(_URB_PIPE_REQUEST)) {
            return Reject(irp, urb);
        }
        std::unique_lock<std::mutex> lock(mutex);
        Pipe* pipe = PipeByHandle(urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) {
            lock.unlock();
            return Reject(irp, urb);
        }
        // A made-to-fail abort leaves the pipe's transfers pending and is not counted in aborts.
        if (abortsToFail > 0) {
            --abortsToFail;
            lock.unlock();
            return Finish(irp, urb, USBD_STATUS_DEV_NOT_RESPONDING, StatusFor(USBD_STATUS_DEV_NOT_RESPONDING), pipe);
        }
        // There is no connection test: after an unplug the pending list is already empty, and the
        // abort succeeds with nothing to cancel.
        ++counters.aborts;
        FailPending(*pipe, USBD_STATUS_CANCELED);
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        // Completing before returning means waiting for the cancellations to
        // run, which a caller at DISPATCH_LEVEL cannot do.
        if (ChoosePend() || KeGetCurrentIrql() >= DISPATCH_LEVEL) {
            IoMarkIrpPending(irp);
            // Queued in the same lock hold as the cancellations, and so behind them.
            Enqueue(irp, pipe);
            lock.unlock();
            AfterEnqueue();
            return STATUS_PENDING;
        }
        // Covers everything queued so far, on other pipes too. If 10 completions had been queued
        // before and 3 transfers were cancelled, this is 13, and the abort completes once 13 have
        // run.
        const uint64_t cancellations = enqueued;
        lock.unlock();
        WaitCompleted(cancellations);
        CompleteAtDispatch(irp);
        return STATUS_SUCCESS;
    }

    NTSTATUS ResetPipe(PIRP irp, PURB urb)
    {
        if (urb->UrbPipeRequest.Hdr.Length != sizeof(_URB_PIPE_REQUEST)) {
            return Reject(irp, urb);
        }
        std::unique_lock<std::mutex> lock(mutex);
        Pipe* pipe = PipeByHandle(urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) {
            lock.unlock();
            return Reject(irp, urb);
        }
        // Counted even when the device is unplugged. Transfers pending on the pipe stay pending.
        ++counters.pipeResets;
        const bool attached = connected;
        lock.unlock();
        if (!attached) {
            return Gone(irp, urb, pipe);
        }
        return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS, pipe);
    }

    NTSTATUS GetPortStatus(PIRP irp, PULONG portStatus)
    {
        if (portStatus == nullptr) {
            return Finish(irp, nullptr, USBD_STATUS_SUCCESS, STATUS_INVALID_PARAMETER);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++counters.portStatusQueries;
            *portStatus = connected ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
        }
        // An unplugged device is not an error here: the query succeeds and the status bits are
        // zero.
        return Finish(irp, nullptr, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }

    NTSTATUS ResetPort(PIRP irp)
    {
        bool attached;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++counters.portResets;
            attached = connected;
        }
        if (!attached) {
            return Finish(irp, nullptr, USBD_STATUS_SUCCESS, STATUS_DEVICE_NOT_CONNECTED);
        }
        // Pipes and their pending transfers are left alone by the bus; what a reset changes is up
        // to the model.
        model.PortReset();
        return Finish(irp, nullptr, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
};

namespace {

NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    return static_cast<UsbBus::Impl*>(device->DeviceExtension)->Dispatch(irp);
}

}  // namespace

UsbBus::UsbBus(UsbDeviceModel& model, UsbBusOptions options) : impl_(std::make_unique<Impl>(model, options))
{
    // Every major function gets the same routine, so unsupported ones are completed with an error
    // by Dispatch.
    for (PDRIVER_DISPATCH& dispatch : impl_->driver.MajorFunction) {
        dispatch = BusDispatch;
    }
    impl_->device.DriverObject = &impl_->driver;
    // The bus is the bottom of the device stack and passes IRPs to nobody, so one stack location
    // is enough.
    impl_->device.StackSize = 1;
    impl_->device.DeviceExtension = impl_.get();
    if (!options.inlineCompletion) {
        // Started last, when the fields the thread uses are set up.
        impl_->completionThread = std::thread([impl = impl_.get()] {
            internal::NameThisThread("usb-completion");
            impl->CompletionThread();
        });
    }
}

UsbBus::~UsbBus()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set under the mutex so that the completion thread cannot miss it between testing its
        // condition and going to sleep.
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    if (impl_->completionThread.joinable()) {
        impl_->completionThread.join();
    } else {
        impl_->RunQueueInline();
    }
    // Comes after the queue has been emptied, because the last completion routines may still
    // submit IN transfers. Those are reported, not completed.
    impl_->ReportPendingIn("USB bus removed with ");
}

PDEVICE_OBJECT UsbBus::PhysicalDeviceObject()
{
    return &impl_->device;
}

bool UsbBus::CompleteIn(uint8_t endpointAddress, const uint8_t* data, uint32_t length, USBD_STATUS status,
                        std::optional<uint64_t> tag)
{
    Impl& bus = *impl_;
    std::unique_lock<std::mutex> lock(bus.mutex);
    Pipe* pipe = bus.PipeByAddress(endpointAddress);
    if (pipe == nullptr || pipe->pendingIn.empty()) {
        // Nothing was waiting, and the data is not kept; the caller must offer it again if it
        // still matters.
        return false;
    }
    PendingTransfer t = pipe->pendingIn.front();
    pipe->pendingIn.pop_front();
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = t.urb->UrbBulkOrInterruptTransfer;
    const ULONG room = transfer.TransferBufferLength;
    const ULONG n = std::min<ULONG>(length, room);
    if (n > 0) {
        std::memcpy(transfer.TransferBuffer, data, n);
    }
    // More data than the buffer holds turns a success into a babble: 600 bytes for a 512-byte
    // buffer copy 512, report a length of 512 and fail the transfer. A failure status given by the
    // caller is kept.
    const USBD_STATUS usbd = length > room && USBD_SUCCESS(status) ? USBD_STATUS_BABBLE_DETECTED : status;
    transfer.TransferBufferLength = n;
    transfer.Hdr.Status = usbd;
    t.irp->IoStatus.Status = StatusFor(usbd);
    t.irp->IoStatus.Information = 0;
    ++bus.counters.inTransfersCompleted;
    bus.Enqueue(t.irp, pipe, tag);
    lock.unlock();
    bus.AfterEnqueue();
    return true;
}

std::optional<uint64_t> UsbBus::CompletingTransferTag()
{
    // Empty on a thread that is not running a queued completion, and for completions queued
    // without a tag.
    return completingTag;
}

size_t UsbBus::PendingIn(uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Pipe* pipe = impl_->PipeByAddress(endpointAddress);
    // An endpoint without a pipe also gives 0.
    return pipe == nullptr ? 0 : pipe->pendingIn.size();
}

bool UsbBus::WaitForPendingIn(uint8_t endpointAddress, size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The pipe is looked up afresh at each wake, as it may not exist until a configuration is
    // selected. Even a count of 0 waits for that. False means the time ran out.
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        Pipe* pipe = impl_->PipeByAddress(endpointAddress);
        return pipe != nullptr && pipe->pendingIn.size() >= count;
    });
}

void UsbBus::Unplug()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set together with failing the pending transfers, so no new one can slip in between.
        impl_->connected = false;
        for (auto& pipe : impl_->pipes) {
            impl_->FailPending(*pipe, USBD_STATUS_DEVICE_GONE);
        }
    }
    impl_->AfterEnqueue();
}

void UsbBus::Replug()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Pipes and handles from before the unplug are still in the list and work again. Transfers
    // that Unplug failed stay failed.
    impl_->connected = true;
}

bool UsbBus::Connected()
{
    return impl_->IsConnected();
}

void UsbBus::FailAborts(uint64_t n)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Replaces the number left over from an earlier call; 0 switches the failures off.
    impl_->abortsToFail = n;
}

UsbBusCounters UsbBus::Counters()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters;
}

void UsbBus::EndRun()
{
    // Takes the mutex itself, so it must come before the lock below.
    impl_->ReportPendingIn("USB bus at the end of a run with ");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Pipes, the connection state and the enqueued and completed totals carry over to the next
    // run; WaitCompleted compares those totals, so they must not restart.
    impl_->counters = {};
    impl_->abortsToFail = 0;
    if (impl_->randomUsed) {
        // The next run then draws the same sequence of pend decisions as a new bus with this seed.
        impl_->random.seed(impl_->options.seed);
        impl_->randomUsed = false;
    }
}

}  // namespace standin
