/*
 * Carries out a driver's USB requests on one opened device through libusb and hands each outcome
 * back as a USBD status in the URB and an NT status in the IRP. Open picks the device, wires a
 * driver and device object to Impl::Dispatch and starts two threads. Dispatch refuses malformed
 * requests at once, submits bulk transfers itself and queues the calls that block for the request
 * thread; the event thread runs the transfer callbacks. Both threads and the callers share the
 * pipes, job queue and connection state under one mutex, which is released before an IRP
 * completes, because a completion may send the next request straight back into Dispatch.
 */
#include "platform/libusb_bus.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/kernel_internal.h"
#include "platform/standin.h"
#include "platform/usb_requests.h"

namespace standin {
namespace {

constexpr NTSTATUS kStatusInvalidDeviceRequest = (NTSTATUS)0xC0000010;
// Bounds the GET_STATUS probe, which holds up every later job on the request thread while it
// waits.
constexpr unsigned kControlTimeoutMs = 1000;
// Longer descriptor buffers are cut to this length before the control request is made.
constexpr ULONG kMaxControlLength = 0xFFFF;  // wLength is 16 bits

// Lower case and zero padding matter for the udev rule, which is compared as text with the sysfs
// ID attributes: 0x5a becomes "005a". Four digits and the terminator fit the buffer.
std::string Hex4(uint16_t v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", unsigned(v));
    return text;
}

// The line of linux/70-bayercam.rules for this device.
std::string UdevRule(uint16_t vendorId, uint16_t productId)
{
    // The rule grants access in two ways: group plugdev through the file mode, and the user at the
    // local seat through the uaccess tag.
    return "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" + Hex4(vendorId) +
           "\", ATTR{idProduct}==\"" + Hex4(productId) + "\", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"";
}

// Translates how a submitted transfer ended. A status not named here falls in with the general
// error, so a transfer can't be mistaken for a success.
USBD_STATUS UsbdStatusOfTransfer(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return USBD_STATUS_SUCCESS;
    case LIBUSB_TRANSFER_CANCELLED:
        return USBD_STATUS_CANCELED;
    case LIBUSB_TRANSFER_STALL:
        return USBD_STATUS_STALL_PID;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return USBD_STATUS_DEVICE_GONE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return USBD_STATUS_BABBLE_DETECTED;
    // Bulk transfers here are submitted without a timeout, so this case is only a complete
    // mapping, not an expected end.
    case LIBUSB_TRANSFER_TIMED_OUT:
        return USBD_STATUS_DEV_NOT_RESPONDING;
    case LIBUSB_TRANSFER_ERROR:
    default:
        return USBD_STATUS_XACT_ERROR;
    }
}

// A libusb call that failed: what the request ends with.
USBD_STATUS UsbdStatusOfError(int error)
{
    // Separate from the transfer mapping because libusb numbers its call errors and transfer
    // statuses independently. Busy, access and I/O errors have no case of their own and end as
    // XACT_ERROR; SelectConfiguration therefore checks for busy itself to give a more telling NT
    // status.
    switch (error) {
    case LIBUSB_ERROR_NO_DEVICE:
        return USBD_STATUS_DEVICE_GONE;
    case LIBUSB_ERROR_PIPE:
        return USBD_STATUS_STALL_PID;
    case LIBUSB_ERROR_OVERFLOW:
        return USBD_STATUS_BABBLE_DETECTED;
    case LIBUSB_ERROR_TIMEOUT:
        return USBD_STATUS_DEV_NOT_RESPONDING;
    case LIBUSB_ERROR_INVALID_PARAM:
    case LIBUSB_ERROR_NOT_FOUND:
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return USBD_STATUS_INVALID_PARAMETER;
    default:
        return USBD_STATUS_XACT_ERROR;
    }
}

// Reads only descriptors and doesn't open the device, so it also works for devices the user has no
// permission to open. A descriptor that can't be read leaves its fields at zero or the endpoint
// list empty, and such a device then fails the camera layout check.
UsbDeviceSummary Summarise(libusb_device* device)
{
    UsbDeviceSummary summary;
    summary.bus = libusb_get_bus_number(device);
    summary.address = libusb_get_device_address(device);
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) == 0) {
        summary.vendorId = descriptor.idVendor;
        summary.productId = descriptor.idProduct;
    }
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) == 0) {
        // A configuration may have no interfaces, or an interface no settings; without this check
        // the element accesses below would read past empty arrays.
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
            const libusb_interface_descriptor& first = config->interface[0].altsetting[0];
            // The low two bits of bmAttributes hold the transfer type. Bulk is 2, so an attribute
            // byte of 0x02 gives type 2.
            for (uint8_t i = 0; i < first.bNumEndpoints; ++i)
                summary.endpoints.push_back(
                    {first.endpoint[i].bEndpointAddress, uint8_t(first.endpoint[i].bmAttributes & 3)});
        }
        libusb_free_config_descriptor(config);
    }
    return summary;
}

// Compares only the fields that belong to the selector's kind; the others keep their zero defaults
// and must not take part.
bool Matches(const UsbDeviceSelector& selector, const UsbDeviceSummary& device)
{
    switch (selector.kind) {
    case UsbDeviceSelector::Kind::Ids:
        return device.vendorId == selector.vendorId && device.productId == selector.productId;
    case UsbDeviceSelector::Kind::Place:
        return device.bus == selector.bus && device.address == selector.address;
    case UsbDeviceSelector::Kind::FirstCamera:
    default:
        return device.CameraLayout();
    }
}

// Words the failure by what was asked for, so its cases must stay in step with those of Matches.
std::string NotFound(const UsbDeviceSelector& selector)
{
    switch (selector.kind) {
    case UsbDeviceSelector::Kind::Ids:
        return "no USB device " + Hex4(selector.vendorId) + ":" + Hex4(selector.productId) +
               " is attached (bayercam devices lists what is)";
    case UsbDeviceSelector::Kind::Place:
        return "no USB device is attached at bus " + std::to_string(selector.bus) + " address " +
               std::to_string(selector.address) + " (bayercam devices lists what is)";
    case UsbDeviceSelector::Kind::FirstCamera:
    default:
        return "no USB device has the camera's endpoints (bulk OUT, bulk IN and an optional bulk IN on its first "
               "interface); bayercam devices lists what is attached";
    }
}

// The caller owns the returned context and must end it with libusb_exit. On failure there is no
// context to release.
libusb_context* StartLibusb()
{
    libusb_context* context = nullptr;
    const int r = libusb_init(&context);
    if (r != 0)
        throw std::runtime_error(std::string("cannot reach the USB devices through libusb: ") + libusb_strerror(r));
    return context;
}

NTSTATUS NTAPI BusDispatch(PDEVICE_OBJECT device, PIRP irp);

}  // namespace

bool UsbDeviceSummary::CameraLayout() const
{
    // Two endpoints are enough, since the third is optional; an empty list, as left by an
    // unreadable configuration, is refused here.
    if (endpoints.size() != 2 && endpoints.size() != 3) return false;
    for (size_t i = 0; i < endpoints.size(); ++i) {
        // The direction bit must be clear for the first endpoint and set for those after it.
        // Addresses 0x01, 0x82, 0x83 pass; 0x81, 0x02 fail at index 0, because in is true while i
        // > 0 is false.
        const bool in = (endpoints[i].address & USB_ENDPOINT_DIRECTION_IN) != 0;
        if (endpoints[i].type != UsbdPipeTypeBulk || in != (i > 0)) return false;
    }
    return true;
}

std::string UsbDeviceSummary::Place() const
{
    char text[16];
    std::snprintf(text, sizeof text, "%03u-%03u", unsigned(bus), unsigned(address));
    return text;
}

std::string UsbDeviceSummary::Ids() const
{
    return Hex4(vendorId) + ":" + Hex4(productId);
}

// Tries the colon form first and the dash form only when there is no colon. Text that fits neither
// form, or has a number out of range, falls through to the one throw at the end.
UsbDeviceSelector ParseUsbDeviceSelector(const std::string& text)
{
    const std::string accepted = "--device usb, usb:VID:PID (hex, as ba7e:ca01) or usb:BUS-ADDR (as 1-5)";
    UsbDeviceSelector selector;
    if (text == "usb") return selector;
    if (text.rfind("usb:", 0) != 0) throw std::invalid_argument("--device " + text + ": expected " + accepted);
    const std::string rest = text.substr(4);
    // Checks length and digits before converting, because std::stoul by itself would accept
    // leading spaces, a sign or a 0x prefix, and would throw its own exceptions on empty or huge
    // input. At most four hex or three decimal digits also keep the value far from overflow.
    auto number = [&](const std::string& part, int base, unsigned long max, unsigned long& out) {
        if (part.empty() || part.size() > (base == 16 ? 4u : 3u) ||
            part.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
            return false;
        out = std::stoul(part, nullptr, base);
        return out <= max;
    };
    unsigned long a = 0, b = 0;
    if (size_t colon = rest.find(':'); colon != std::string::npos) {
        // Nine characters with the colon at index 4 force exactly four digits on each side:
        // "ba7e:ca01" passes, "ba7e:ca1" is refused.
        if (rest.size() == 9 && colon == 4 && number(rest.substr(0, 4), 16, 0xFFFF, a) &&
            number(rest.substr(5), 16, 0xFFFF, b)) {
            selector.kind = UsbDeviceSelector::Kind::Ids;
            selector.vendorId = uint16_t(a);
            selector.productId = uint16_t(b);
            return selector;
        }
    } else if (size_t dash = rest.find('-'); dash != std::string::npos) {
        // Bus and address are both counted from 1, and a USB address has seven bits, hence 127.
        // "1-5" gives bus 1 address 5; "1-0" and "1-128" are refused.
        if (number(rest.substr(0, dash), 10, 255, a) && number(rest.substr(dash + 1), 10, 127, b) && a > 0 && b > 0) {
            selector.kind = UsbDeviceSelector::Kind::Place;
            selector.bus = uint8_t(a);
            selector.address = uint8_t(b);
            return selector;
        }
    }
    throw std::invalid_argument("--device " + text + ": expected " + accepted);
}

// Uses a libusb context of its own that ends before returning, so it is independent of any open
// bus. The summaries are copies and stay valid after the device list and context are gone.
std::vector<UsbDeviceSummary> ListUsbDevices()
{
    libusb_context* context = StartLibusb();
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    std::vector<UsbDeviceSummary> devices;
    for (ssize_t i = 0; i < n; ++i) devices.push_back(Summarise(list[i]));
    // On a negative count no list was allocated, so there is nothing to free. The 1 also drops the
    // reference the list holds on each device.
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    if (n < 0) throw std::runtime_error(std::string("cannot list the USB devices: ") + libusb_strerror(int(n)));
    return devices;
}

// All state of the open bus. The driver's device object points back here through DeviceExtension,
// and callbacks and jobs hold raw pointers to it, so it must stay at one address and outlive both
// threads.
struct LibusbBus::Impl {
    struct Pipe;

    // One bulk transfer in flight; owned by the bus from submission to the
    // end of its callback.
    struct Transfer {
        Impl* bus;
        Pipe* pipe;
        // Its key in the pipe's inFlight and unfinished, taken from the pipe's nextSequence.
        uint64_t sequence;
        PIRP irp;
        PURB urb;
    };

    // An abort request that waits for earlier transfers on its pipe. Numbers are handed out in
    // submission order, so one bound separates those it must wait for from those submitted later.
    struct PendingAbort {
        PIRP irp;
        PURB urb;
        uint64_t upTo;  // completes once no transfer numbered below this is in flight
    };

    struct Pipe : BusPipe {
        // Grows with each transfer prepared and is not taken back when libusb refuses one, so a
        // number is not reused on the pipe.
        uint64_t nextSequence = 0;
        // By submission number: the transfers libusb holds (until their
        // callback starts), and those whose callback has not yet returned.
        std::map<uint64_t, libusb_transfer*> inFlight;
        // Outlasts inFlight for each transfer: the number stays here while the IRP is being
        // completed. Aborts and the destructor wait on this set, not on inFlight.
        std::set<uint64_t> unfinished;
        std::vector<PendingAbort> aborts;
    };

    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    // Filled in by Open before the threads start and not changed afterwards, so it is read without
    // the mutex.
    UsbDeviceSummary summary;
    DRIVER_OBJECT driver{};
    DEVICE_OBJECT device{};
    // Configuration and interface handles: addresses nobody else hands out.
    UCHAR handleTokens[1 + kMaxSelectedInterfaces] = {};

    std::mutex mutex;                          // guards every field below
    std::condition_variable changed;           // a transfer ended, a job queued or ran
    std::vector<std::unique_ptr<Pipe>> pipes;  // see PipeOf
    std::vector<int> claimedInterfaces;
    // Goes from true to false once and never back; a device that returns needs a new bus.
    bool connected = true;
    bool closing = false;  // the bus is going: callbacks complete nothing
    std::string problem;
    std::deque<std::function<void()>> jobs;  // for the request thread, in order
    // Atomic because the event thread tests it between libusb calls without taking the mutex.
    std::atomic<bool> handlingEvents{true};
    std::thread eventThread;
    std::thread requestThread;

    // ---------------------------------------------------------- threads

    void EventThread()
    {
        internal::CurrentThread().role = "libusb event thread";
        while (handlingEvents.load()) libusb_handle_events(context);
    }

    void RequestThread()
    {
        internal::CurrentThread().role = "libusb request thread";
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // Closing alone does not end the thread: it returns only when the queue is empty as
            // well, so jobs still queued at that point are run first.
            changed.wait(lock, [&] { return !jobs.empty() || closing; });
            if (jobs.empty()) return;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            // Jobs run unlocked because they take the mutex themselves, block in libusb, and
            // complete IRPs whose completion may queue another job.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    NTSTATUS Queue(PIRP irp, std::function<void()> job)
    {
        // Marked before the job is visible to the request thread, which may complete the IRP
        // before this method returns. After the push the caller must not touch the IRP again.
        IoMarkIrpPending(irp);
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(job));
        changed.notify_all();
        return STATUS_PENDING;
    }

    // ------------------------------------------------------------ state

    bool IsConnected()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return connected;
    }

    void NoteGone()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first report of the loss sets the text, so later failures with the same cause
        // don't overwrite a more specific problem noted since.
        if (connected) problem = "the camera at " + summary.Place() + " left the bus";
        connected = false;
    }

    void NoteProblem(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The latest text replaces the earlier one, whether or not the device is still connected.
        problem = text;
    }

    // Notes a failed libusb call and returns the USBD status it ends with.
    USBD_STATUS Failed(int error)
    {
        // Takes the mutex through NoteGone, so the caller must not hold it.
        if (error == LIBUSB_ERROR_NO_DEVICE) NoteGone();
        return UsbdStatusOfError(error);
    }

    // Caller holds mutex.
    Pipe* PipeByHandle(USBD_PIPE_HANDLE pipeHandle)
    {
        // Compares addresses without looking through the handle, so a stale or invented handle
        // yields null and is never dereferenced.
        for (auto& p : pipes)
            if (p.get() == pipeHandle) return p.get();
        return nullptr;
    }

    // -------------------------------------------------------- completion

    // Completes a request with these statuses, at DISPATCH_LEVEL.
    static void Complete(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status)
    {
        // Port requests carry no URB. All results must be written before the completion below,
        // since after it the IRP and URB belong to the driver again and may be reused or freed.
        if (urb != nullptr) urb->UrbHeader.Status = usbd;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        CompleteAtDispatch(irp);
    }

    static void CompleteUrb(PIRP irp, PURB urb, USBD_STATUS usbd) { Complete(irp, urb, usbd, StatusFor(usbd)); }

    // Ends a request before it pends; returns its status.
    static NTSTATUS Finish(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status)
    {
        // The status is returned from the argument, not read back from the IRP, which may be gone
        // once it has completed.
        Complete(irp, urb, usbd, status);
        return status;
    }

    static void LIBUSB_CALL TransferDone(libusb_transfer* t)
    {
        auto* transfer = static_cast<Transfer*>(t->user_data);
        transfer->bus->Finished(t, transfer);
    }

    // On the event thread, for every transfer that was submitted.
    void Finished(libusb_transfer* t, Transfer* transfer)
    {
        // Works in two locked steps around the completion. The first takes the transfer out of
        // inFlight, so an abort no longer cancels it; the second takes it out of unfinished, which
        // lets aborts complete only after the transfer's own IRP has.
        const USBD_STATUS usbd = UsbdStatusOfTransfer(t->status);
        if (usbd == USBD_STATUS_DEVICE_GONE) NoteGone();
        bool complete;
        {
            std::lock_guard<std::mutex> lock(mutex);
            transfer->pipe->inFlight.erase(transfer->sequence);
            complete = !closing;
        }
        if (complete) {
            _URB_BULK_OR_INTERRUPT_TRANSFER& urb = transfer->urb->UrbBulkOrInterruptTransfer;
            // Set on failure as well, so the driver sees how many bytes moved before a stall or
            // cancellation. It has to come before CompleteUrb, after which the URB may no longer
            // exist.
            urb.TransferBufferLength = ULONG(t->actual_length);
            CompleteUrb(transfer->irp, transfer->urb, usbd);
        }
        std::vector<PendingAbort> done;
        {
            // Taken again, not held throughout, because the completion above may submit or abort
            // on this same pipe and needs the mutex.
            std::lock_guard<std::mutex> lock(mutex);
            Pipe& pipe = *transfer->pipe;
            pipe.unfinished.erase(transfer->sequence);
            TakeFinishedAborts(pipe, done);
            changed.notify_all();
        }
        // Collected under the mutex and completed outside it, for the same reason as the transfer.
        for (const PendingAbort& abort : done) CompleteUrb(abort.irp, abort.urb, USBD_STATUS_SUCCESS);
        libusb_free_transfer(t);
        delete transfer;
    }

    // Caller holds mutex.
    static void TakeFinishedAborts(Pipe& pipe, std::vector<PendingAbort>& done)
    {
        for (auto it = pipe.aborts.begin(); it != pipe.aborts.end();) {
            // The set is ordered, so its first element is the oldest unfinished transfer. With
            // upTo 7, unfinished {5, 8} keeps the abort waiting; once 5 is gone the first is 8 and
            // the abort is done, although 8 still runs.
            if (pipe.unfinished.empty() || *pipe.unfinished.begin() >= it->upTo) {
                done.push_back(*it);
                it = pipe.aborts.erase(it);
            } else {
                ++it;
            }
        }
    }

    // ---------------------------------------------------------- requests

    NTSTATUS Dispatch(PIRP irp)
    {
        // Every path either completes the IRP and returns its final status, or marks it pending
        // and returns STATUS_PENDING. The USBD status passed along with a null URB is ignored.
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL)
            return Finish(irp, nullptr, USBD_STATUS_SUCCESS, kStatusInvalidDeviceRequest);
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return SubmitUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
            return GetPortStatus(irp, static_cast<PULONG>(stack->Parameters.Others.Argument1));
        case IOCTL_INTERNAL_USB_RESET_PORT:
            return Queue(irp, [this, irp] { ResetPort(irp); });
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
        switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
            // The header length shows that the URB really has this layout before its fields are
            // used. Data must come through a plain buffer address; MDLs are refused, as in bulk
            // transfers.
            if (r.Hdr.Length != sizeof r || (r.TransferBuffer == nullptr && r.TransferBufferLength > 0) ||
                r.TransferBufferMDL != nullptr)
                return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            return Queue(irp, [this, irp, urb] { GetDescriptor(irp, urb); });
        }
        case URB_FUNCTION_SELECT_CONFIGURATION:
            // Checked before the request pends, because the job dereferences the same result
            // without testing it.
            if (!SelectedInterfaces(urb))
                return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            return Queue(irp, [this, irp, urb] { SelectConfiguration(irp, urb); });
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return BulkTransfer(irp, urb);
        case URB_FUNCTION_ABORT_PIPE:
            return AbortPipe(irp, urb);
        case URB_FUNCTION_RESET_PIPE: {
            if (urb->UrbPipeRequest.Hdr.Length != sizeof(_URB_PIPE_REQUEST))
                return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            // The endpoint address is copied out under the mutex so that the queued job needs
            // neither the pipe nor the lock while it blocks in libusb.
            std::optional<UCHAR> endpoint;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (Pipe* pipe = PipeByHandle(urb->UrbPipeRequest.PipeHandle)) endpoint = pipe->endpointAddress;
            }
            if (!endpoint) return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            return Queue(irp, [this, irp, urb, address = *endpoint] { ResetPipe(irp, urb, address); });
        }
        default:
            return Finish(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
        }
    }

    // On the request thread.
    void GetDescriptor(PIRP irp, PURB urb)
    {
        _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
        if (!IsConnected()) {
            r.TransferBufferLength = 0;
            return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
        }
        const int n =
            libusb_get_descriptor(handle, r.DescriptorType, r.Index, static_cast<unsigned char*>(r.TransferBuffer),
                                  int(std::min(r.TransferBufferLength, kMaxControlLength)));
        // The URB reports the bytes actually received, which may be fewer than asked for; a
        // failure reports none.
        r.TransferBufferLength = n < 0 ? 0 : ULONG(n);
        CompleteUrb(irp, urb, n < 0 ? Failed(n) : USBD_STATUS_SUCCESS);
    }

    // On the request thread. Every interface must be one of the device's
    // configuration with the endpoints its pipe count says.
    void SelectConfiguration(PIRP irp, PURB urb)
    {
        const std::vector<PUSBD_INTERFACE_INFORMATION> interfaces = *SelectedInterfaces(urb);
        if (!IsConnected()) return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
        const UCHAR value = urb->UrbSelectConfiguration.ConfigurationDescriptor->bConfigurationValue;
        // The requested interfaces are checked against the device's own descriptor before anything
        // on the device changes, so a bad request leaves configuration and claims as they were.
        const std::optional<std::vector<InterfaceLayout>> layouts =
            LayoutsOf(ConfigurationDescriptor(value), interfaces);
        if (!layouts) return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        int active = 0;
        int r = libusb_get_configuration(handle, &active);
        // Setting the configuration that is already active would reset the device's state and
        // fails while interfaces are claimed, so it is skipped.
        if (r == 0 && active != value) r = libusb_set_configuration(handle, value);
        if (r != 0) {
            // Noted before Failed runs: if the device has just gone, NoteGone then replaces this
            // text with the clearer one that it left the bus.
            NoteProblem("the camera at " + summary.Place() + " did not take configuration " + std::to_string(value) +
                        ": " + libusb_strerror(r));
            return CompleteUrb(irp, urb, Failed(r));
        }
        for (size_t i = 0; i < interfaces.size(); ++i) {
            const int number = interfaces[i]->InterfaceNumber;
            // An error part way through leaves earlier interfaces claimed. They are remembered, so
            // a repeated request passes over them and the destructor releases them.
            r = Claim(number);
            if (r == 0 && interfaces[i]->AlternateSetting != 0)
                r = libusb_set_interface_alt_setting(handle, number, interfaces[i]->AlternateSetting);
            if (r != 0) {
                NoteProblem(ClaimProblem(number, r));
                const USBD_STATUS usbd = Failed(r);
                // Busy would map to the general transfer error, so it gets its own NT status while
                // the URB keeps the mapped one.
                return Complete(irp, urb, usbd, r == LIBUSB_ERROR_BUSY ? STATUS_DEVICE_BUSY : StatusFor(usbd));
            }
        }
        {
            // PipeOf works on the pipe list while other threads may be looking up handles in it
            // for bulk or abort requests.
            std::lock_guard<std::mutex> lock(mutex);
            AnswerSelectConfiguration(urb, interfaces, *layouts, handleTokens,
                                      [&](const USB_ENDPOINT_DESCRIPTOR& e, ULONG maximumTransferSize) {
                                          return PipeOf(pipes, e, maximumTransferSize);
                                      });
        }
        CompleteUrb(irp, urb, USBD_STATUS_SUCCESS);
    }

    // The whole configuration descriptor of that value, as the device gives
    // it; empty when it has none.
    std::vector<uint8_t> ConfigurationDescriptor(UCHAR value)
    {
        libusb_device* dev = libusb_get_device(handle);
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(dev, &descriptor) != 0) return {};
        for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index) {
            uint8_t head[sizeof(USB_CONFIGURATION_DESCRIPTOR)] = {};
            // Only the fixed header is read at first: it holds the configuration's value and total
            // length, which are needed to pick the right index and size the full read. An index
            // that can't be read in full is passed over.
            if (libusb_get_descriptor(handle, LIBUSB_DT_CONFIG, index, head, sizeof head) != int(sizeof head)) continue;
            if (head[5] != value) continue;
            // Bytes 2 and 3 are the total length, low byte first: 0x2E, 0x01 gives 0x012E, or 302
            // bytes. Byte 5, tested above, is the configuration value, which need not equal the
            // index.
            std::vector<uint8_t> config(head[2] | head[3] << 8);
            const int n = libusb_get_descriptor(handle, LIBUSB_DT_CONFIG, index, config.data(), int(config.size()));
            // Keeps only what arrived, so the layout check never sees zero padding as descriptor
            // data.
            config.resize(n < 0 ? 0 : size_t(n));
            return config;
        }
        return {};
    }

    int Claim(int number)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Makes claiming repeatable, so a second select configuration doesn't add a duplicate
            // entry. Only the request thread claims, so nothing can slip in between this check and
            // the push below.
            for (int claimed : claimedInterfaces)
                if (claimed == number) return 0;
        }
        const int r = libusb_claim_interface(handle, number);
        if (r == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            claimedInterfaces.push_back(number);
        }
        return r;
    }

    std::string ClaimProblem(int number, int error)
    {
        const std::string which = "interface " + std::to_string(number) + " of the camera at " + summary.Place();
        if (error == LIBUSB_ERROR_BUSY) {
            std::string holder = "another program";
            // Only a definite 1 names a kernel driver; 0 or an error code leaves the more general
            // wording.
            if (libusb_kernel_driver_active(handle, number) == 1) holder = "a kernel driver";
            return which + " is busy: " + holder + " holds it (close it, or unbind the driver)";
        }
        return which + " cannot be claimed: " + libusb_strerror(error);
    }

    // Runs on the caller's thread. The mutex is held from the pipe lookup through the submission,
    // so numbers on a pipe follow the order in which libusb receives the transfers; the abort
    // bound depends on that.
    NTSTATUS BulkTransfer(PIRP irp, PURB urb)
    {
        _URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
        if (t.Hdr.Length != sizeof t) return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        const bool in = (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        std::unique_lock<std::mutex> lock(mutex);
        Pipe* pipe = PipeByHandle(t.PipeHandle);
        USBD_STATUS refusal = USBD_STATUS_SUCCESS;
        // The flag's direction must match the endpoint's, and the length must fit both the pipe's
        // maximum and the int that libusb takes. An empty transfer may have a null buffer.
        if (pipe == nullptr || pipe->In() != in || !pipe->TakesTransfers() ||
            t.TransferBufferLength > pipe->maximumTransferSize ||
            (t.TransferBuffer == nullptr && t.TransferBufferLength > 0) || t.TransferBufferMDL != nullptr ||
            t.TransferBufferLength > ULONG(INT32_MAX))
            refusal = USBD_STATUS_INVALID_PARAMETER;
        else if (!connected)
            refusal = USBD_STATUS_DEVICE_GONE;
        if (refusal != USBD_STATUS_SUCCESS) {
            // Released before completing, as on each failure path here: the completion may call
            // back into Dispatch, which would block on a mutex this thread already holds.
            lock.unlock();
            t.TransferBufferLength = 0;
            return Finish(irp, urb, refusal, StatusFor(refusal));
        }
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (transfer == nullptr) {
            lock.unlock();
            t.TransferBufferLength = 0;
            return Finish(irp, urb, USBD_STATUS_XACT_ERROR, STATUS_INSUFFICIENT_RESOURCES);
        }
        auto* record = new Transfer{this, pipe, pipe->nextSequence++, irp, urb};
        // The final 0 means no timeout: a read waits until data comes, an error ends it or it is
        // cancelled. The driver's buffer is used directly, so it must stay valid until the IRP
        // completes.
        libusb_fill_bulk_transfer(transfer, handle, pipe->endpointAddress,
                                  static_cast<unsigned char*>(t.TransferBuffer), int(t.TransferBufferLength),
                                  TransferDone, record, 0);
        // Without the flag in the URB, a read that returns less than asked for ends as an error
        // and not as a success. Writes are not affected.
        if (in && (t.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0) transfer->flags |= LIBUSB_TRANSFER_SHORT_NOT_OK;
        // Pending and in flight before libusb has it: its callback may run
        // on the event thread as soon as it is submitted.
        IoMarkIrpPending(irp);
        pipe->inFlight[record->sequence] = transfer;
        pipe->unfinished.insert(record->sequence);
        // Still under the mutex: a callback that fires at once waits at its first lock in Finished
        // until this method has returned.
        const int r = libusb_submit_transfer(transfer);
        if (r == 0) return STATUS_PENDING;
        // A refused transfer gets no callback, so its bookkeeping, libusb transfer and record are
        // undone here.
        pipe->inFlight.erase(record->sequence);
        pipe->unfinished.erase(record->sequence);
        std::vector<PendingAbort> done;
        TakeFinishedAborts(*pipe, done);
        lock.unlock();
        libusb_free_transfer(transfer);
        delete record;
        t.TransferBufferLength = 0;
        CompleteUrb(irp, urb, Failed(r));
        for (const PendingAbort& abort : done) CompleteUrb(abort.irp, abort.urb, USBD_STATUS_SUCCESS);
        // The IRP was already marked pending, so the return value must say so even though the
        // request has completed with its error by now.
        return STATUS_PENDING;
    }

    // Cancelling is asynchronous: the abort completes once the cancelled
    // transfers have called back.
    NTSTATUS AbortPipe(PIRP irp, PURB urb)
    {
        if (urb->UrbPipeRequest.Hdr.Length != sizeof(_URB_PIPE_REQUEST))
            return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        std::unique_lock<std::mutex> lock(mutex);
        Pipe* pipe = PipeByHandle(urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) {
            lock.unlock();
            return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        }
        // Tests unfinished, not inFlight, so an abort sent while a callback is still completing
        // its IRP waits for that completion too.
        if (pipe->unfinished.empty()) {
            lock.unlock();
            return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
        }
        // Callbacks take mutex only after libusb has let go of the transfer,
        // so cancelling under it cannot deadlock, and each transfer in the
        // map is still allocated.
        for (auto& [sequence, transfer] : pipe->inFlight) libusb_cancel_transfer(transfer);
        IoMarkIrpPending(irp);
        // Pushed under the same lock as the cancellations, so no callback can look for finished
        // aborts before this one is listed. If the next number is 7, the abort waits for 0 to 6
        // and ignores transfers submitted later.
        pipe->aborts.push_back({irp, urb, pipe->nextSequence});
        return STATUS_PENDING;
    }

    // On the request thread.
    void ResetPipe(PIRP irp, PURB urb, UCHAR endpoint)
    {
        if (!IsConnected()) return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
        const int r = libusb_clear_halt(handle, endpoint);
        CompleteUrb(irp, urb, r == 0 ? USBD_STATUS_SUCCESS : Failed(r));
    }

    NTSTATUS GetPortStatus(PIRP irp, PULONG portStatus)
    {
        if (portStatus == nullptr) return Finish(irp, nullptr, USBD_STATUS_SUCCESS, STATUS_INVALID_PARAMETER);
        // Queued, not answered from the connected flag alone, because with no transfer running
        // nothing else would notice that the device was unplugged. The status bytes are not used;
        // only a no-device error counts as gone, so a stall or timeout still reports a connected
        // port.
        return Queue(irp, [this, irp, portStatus] {
            if (IsConnected()) {
                unsigned char status[2];
                const int r = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0,
                                                      status, sizeof status, kControlTimeoutMs);
                if (r == LIBUSB_ERROR_NO_DEVICE) NoteGone();
            }
            *portStatus = IsConnected() ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
            Complete(irp, nullptr, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
        });
    }

    // On the request thread.
    void ResetPort(PIRP irp)
    {
        if (!IsConnected()) return Complete(irp, nullptr, USBD_STATUS_SUCCESS, STATUS_DEVICE_NOT_CONNECTED);
        const int r = libusb_reset_device(handle);
        // For a reset, not found means that the device must be enumerated again and this handle is
        // no longer usable. NoteProblem comes after NoteGone so that its advice replaces the plain
        // message.
        if (r == LIBUSB_ERROR_NOT_FOUND) {
            NoteGone();
            NoteProblem("the camera at " + summary.Place() +
                        " came back from a reset as a changed device; run the command again");
        }
        // Not found is mapped to device gone by hand, since UsbdStatusOfError would make it an
        // invalid parameter.
        Complete(
            irp, nullptr, USBD_STATUS_SUCCESS,
            r == 0 ? STATUS_SUCCESS : StatusFor(r == LIBUSB_ERROR_NOT_FOUND ? USBD_STATUS_DEVICE_GONE : Failed(r)));
    }
};

namespace {

NTSTATUS NTAPI BusDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // Open stored the Impl in DeviceExtension, so the cast holds only for the device object of
    // this bus.
    return static_cast<LibusbBus::Impl*>(device->DeviceExtension)->Dispatch(irp);
}

}  // namespace

std::unique_ptr<LibusbBus> LibusbBus::Open(const UsbDeviceSelector& selector)
{
    auto impl = std::make_unique<Impl>();
    impl->context = StartLibusb();
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(impl->context, &list);
    libusb_device* chosen = nullptr;
    // Stops at the first match in libusb's order, so with two equal devices only a bus and address
    // selector can pick the second.
    for (ssize_t i = 0; i < n && chosen == nullptr; ++i) {
        UsbDeviceSummary summary = Summarise(list[i]);
        if (Matches(selector, summary)) {
            chosen = list[i];
            impl->summary = std::move(summary);
        }
    }
    int r = chosen == nullptr ? LIBUSB_ERROR_NOT_FOUND : libusb_open(chosen, &impl->handle);
    // Freed only after the open, since chosen points into the list and the list's reference keeps
    // the device alive until the handle holds its own.
    if (n >= 0) libusb_free_device_list(list, 1);
    if (r != 0) {
        // Impl has no cleanup of its own, so the context must be ended here before throwing. The
        // error texts are static strings and outlast it.
        libusb_exit(impl->context);
        const UsbDeviceSummary& d = impl->summary;
        char node[40];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned(d.bus), unsigned(d.address));
        if (chosen == nullptr) throw std::runtime_error(NotFound(selector));
        if (r == LIBUSB_ERROR_ACCESS)
            throw std::runtime_error("no permission to open " + std::string(node) + " (USB device " + d.Ids() +
                                     "); a udev rule gives it: the line\n  " + UdevRule(d.vendorId, d.productId) +
                                     "\nin /etc/udev/rules.d/70-bayercam.rules (linux/70-bayercam.rules with these "
                                     "IDs; see docs/linux-camera.md), then plug the camera in again");
        throw std::runtime_error("cannot open " + std::string(node) + " (USB device " + d.Ids() +
                                 "): " + libusb_strerror(r));
    }
    Impl* bus = impl.get();
    // Every major function leads to Dispatch, so requests of an unsupported kind are also
    // completed with a status and not lost.
    for (PDRIVER_DISPATCH& dispatch : bus->driver.MajorFunction) dispatch = BusDispatch;
    bus->device.DriverObject = &bus->driver;
    // This device is the bottom of the stack and passes no IRP on, so one stack location is
    // enough.
    bus->device.StackSize = 1;
    bus->device.DeviceExtension = bus;
    // The threads start last because they use the context, handle and summary without the mutex;
    // all of these are final by now.
    bus->eventThread = std::thread([bus] { bus->EventThread(); });
    bus->requestThread = std::thread([bus] { bus->RequestThread(); });
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<LibusbBus>(new LibusbBus(std::move(impl)));
}

LibusbBus::LibusbBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order of the steps matters: the request thread ends first, leftover transfers are cancelled
// while the event thread still runs, and the handle and context go last.
LibusbBus::~LibusbBus()
{
    Impl& bus = *impl_;
    {
        // Jobs already queued still run (and complete) before the request
        // thread ends.
        std::unique_lock<std::mutex> lock(bus.mutex);
        bus.changed.wait(lock, [&] { return bus.jobs.empty(); });
        bus.closing = true;
        bus.changed.notify_all();
    }
    // From here on no job can use the handle or claim an interface, which is why the release loop
    // below reads claimedInterfaces without the mutex.
    bus.requestThread.join();
    {
        std::unique_lock<std::mutex> lock(bus.mutex);
        for (auto& pipe : bus.pipes) {
            if (pipe->inFlight.empty()) continue;
            char endpoint[8];
            std::snprintf(endpoint, sizeof endpoint, "0x%02X", unsigned(pipe->endpointAddress));
            ReportViolation("USB bus removed with " + std::to_string(pipe->inFlight.size()) +
                            " transfer(s) still in flight on endpoint " + endpoint);
            // Cancelling only asks for the end: the entries stay in the maps until each callback
            // has run. With closing set, those callbacks leave the transfer's IRP uncompleted.
            for (auto& [sequence, transfer] : pipe->inFlight) libusb_cancel_transfer(transfer);
        }
        // Needs the event thread alive, since only its callbacks empty these sets. Waiting on
        // unfinished also covers callbacks that have begun but are still using their pipe.
        bus.changed.wait(lock, [&] {
            for (auto& pipe : bus.pipes)
                if (!pipe->unfinished.empty()) return false;
            return true;
        });
    }
    for (int number : bus.claimedInterfaces) libusb_release_interface(bus.handle, number);
    // Cleared before the event thread is woken. In the other order it could wake, still see true
    // and block in libusb again, and the join would hang.
    bus.handlingEvents = false;
    libusb_close(bus.handle);
    // Wakes the event thread out of a blocking wait so that it tests the flag. The context may be
    // ended only after the join, because the thread uses it until then.
    libusb_interrupt_event_handler(bus.context);
    bus.eventThread.join();
    libusb_exit(bus.context);
}

PDEVICE_OBJECT LibusbBus::PhysicalDeviceObject()
{
    // The object is part of Impl, so the pointer is valid only as long as this bus exists.
    return &impl_->device;
}

bool LibusbBus::Connected()
{
    // Reports what requests have found so far and does not ask the device; a port status request
    // does that.
    return impl_->IsConnected();
}

std::string LibusbBus::Problem()
{
    // Returns a copy made under the mutex, since either thread may replace the text at any time.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->problem;
}

const UsbDeviceSummary& LibusbBus::Device() const
{
    return impl_->summary;
}

}  // namespace standin
