/*
 * Answers the usbfs ioctls of a simulated USB device, using a device model behind a umockdev
 * testbed. Two queues carry the traffic: a submitted IN URB sits in a per-endpoint queue until the
 * model supplies data, while control and bulk OUT URBs go straight to the queue of finished URBs,
 * which the client empties by reaping. Ioctls arrive through the umockdev handler, and completions
 * and unplugging through the link methods, so one mutex guards both queues, the gone flag and the
 * counters. Calls into the model are made with that mutex free, because the model may call back
 * into the link.
 */
#include "tests/usb/usbfs_device.h"

#include <sys/ioctl.h>
// After sys/ioctl.h, which defines the _IO macros the usbfs codes are made of.
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

namespace usb_test {

namespace {

// These flags shape how libusb splits its transfers, so each must match what the handler does:
// Submit takes a bulk URB of any non-negative length as one piece, and Reap still hands out
// finished URBs after an unplug.
constexpr unsigned kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr auto kReapWait = std::chrono::milliseconds(1);
constexpr size_t kSetupBytes = 8;

// The URB status usbfs reports for a transfer the model ended so.
int UrbStatusOf(USBD_STATUS status)
{
    switch (status) {
    case USBD_STATUS_SUCCESS:
        return 0;
    case USBD_STATUS_BABBLE_DETECTED:
        return -EOVERFLOW;
    case USBD_STATUS_STALL_PID:
        return -EPIPE;
    case USBD_STATUS_CRC:
        return -EILSEQ;
    case USBD_STATUS_INVALID_PARAMETER:
        return -EINVAL;
    case USBD_STATUS_DEVICE_GONE:
        return -ESHUTDOWN;
    case USBD_STATUS_XACT_ERROR:
    // Every status without a case of its own ends here as a protocol error. Discard and Unplug
    // don't pass through this mapping; they queue -ENOENT and -ESHUTDOWN directly.
    default:
        return -EPROTO;
    }
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    // Room for two digits and the terminating null: the bytes 0x12, 0x01 become "1201".
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

}  // namespace

// Looks for the library's name anywhere in LD_PRELOAD, since the variable may list several
// libraries or full paths. An unset variable counts as not running under umockdev.
bool UnderUmockdev()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

struct UsbfsDevice::Impl {
    // A submitted URB, known by its address in the client.
    struct Urb {
        unsigned long address;
        uint8_t endpoint;
        uint32_t length;
    };
    // A URB the client may reap: its status, and for IN the bytes to deliver.
    struct Reapable {
        unsigned long address;
        int status;
        uint32_t actual;
        std::vector<uint8_t> data;  // IN data not yet written to the client
    };

    Impl(standin::UsbDeviceModel& model, UsbfsOptions options) : model(model), options(options) {}

    standin::UsbDeviceModel& model;
    const UsbfsOptions options;
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string node;     // /dev/bus/usb/BBB/DDD
    std::string sysPath;  // in the mocked /sys

    std::mutex mutex;  // guards every field below; never held while the model runs
    std::condition_variable reapable;
    std::map<uint8_t, std::deque<Urb>> waiting;  // IN URBs by endpoint, in submission order
    std::deque<Reapable> done;
    // Set once by Unplug and never cleared. It is set under the same lock that empties the waiting
    // queues, so no completion can slip in between.
    bool gone = false;
    bool removed = false;  // from the testbed
    UsbfsCounters counters;

    // GLib calls back with a plain pointer, so the Impl travels as the signal's user data. TRUE
    // tells umockdev that the request was handled, which holds for unknown requests too, as Answer
    // gives those an errno.
    static gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        static_cast<Impl*>(self)->Handle(client);
        return TRUE;
    }

    void Handle(UMockdevIoctlClient* client)
    {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        const int error = Answer(request, arg);
        // A failing ioctl returns -1 in the client with errno set to the error; a successful one
        // returns 0. Completing also copies the changes made to resolved blocks back into the
        // client's memory.
        umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
    }

    bool Gone()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return gone;
    }

    // Carries out one ioctl; returns 0 or the errno it fails with.
    int Answer(unsigned long request, UMockdevIoctlData* arg)
    {
        GError* error = nullptr;
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // Resolving follows the client pointer stored at the given offset of a block and
            // yields a local copy of the memory behind it. Offset 0 of arg is the ioctl's own
            // pointer argument.
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
            if (caps == nullptr) return Fault(error);
            const uint32_t value = kCapabilities;
            std::memcpy(caps->data, &value, sizeof value);
            return 0;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM: {  // no kernel driver to disconnect: a claim
            std::lock_guard<std::mutex> lock(mutex);
            if (gone) return ENODEV;
            if (options.refuseInterfaces) return EBUSY;
            ++counters.claims;
            return 0;
        }
        case USBDEVFS_RELEASEINTERFACE: {
            std::lock_guard<std::mutex> lock(mutex);
            // Counted even after an unplug, so a test can see that the client released its
            // interface although the call fails with ENODEV.
            ++counters.releases;
            return gone ? ENODEV : 0;
        }
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            return Gone() ? ENODEV : 0;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:  // the driver's own requests, such as disconnecting it
            return ENODATA;   // no kernel driver is bound
        case USBDEVFS_CLEAR_HALT: {
            std::lock_guard<std::mutex> lock(mutex);
            if (gone) return ENODEV;
            ++counters.clearHalts;
            return 0;
        }
        case USBDEVFS_RESET:
            if (Gone()) return ENODEV;
            // The reset runs between two short locks instead of under one. The counter rises only
            // afterwards, so a test that sees it knows the model's reset has returned.
            model.PortReset();
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++counters.resets;
            }
            return 0;
        case USBDEVFS_SUBMITURB:
            return Submit(arg);
        case USBDEVFS_REAPURBNDELAY:
            return Reap(arg);
        case USBDEVFS_DISCARDURB:
            // The argument is the URB's client address itself, used only as a key. It is compared
            // with the stored addresses and not followed.
            return Discard(*reinterpret_cast<const unsigned long*>(arg->data));
        default: {
            std::lock_guard<std::mutex> lock(mutex);
            // Keeps the request number so that a test can tell which ioctl the client needed and
            // this handler lacks.
            counters.unknownIoctls.push_back(request);
            return ENOTTY;
        }
        }
    }

    static int Fault(GError* error)
    {
        // GLib may leave the error unset, hence the fallback text. This function frees the error,
        // so callers must not touch it after passing it in.
        std::fprintf(stderr, "usbfs emulation: %s\n", error ? error->message : "cannot reach client memory");
        if (error) g_error_free(error);
        return EFAULT;
    }

    // Takes in one URB and routes it by type and direction: control to Control, bulk OUT to the
    // model at once, bulk IN to the waiting queue. A return of 0 means only that the URB was
    // accepted; how the transfer went is in the status that Reap writes later.
    int Submit(UMockdevIoctlData* arg)
    {
        GError* error = nullptr;
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (urbData == nullptr) return Fault(error);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        // Checked before the cast to unsigned below, where -1 would turn into a length of
        // 4294967295.
        if (urb->buffer_length < 0) return EINVAL;
        // The URB is known by its address in the client, not by that of the local copy, because
        // Reap must return this address and Discard is called with it.
        const Urb submitted{urbData->client_addr, urb->endpoint, uint32_t(urb->buffer_length)};
        if (Gone()) return ENODEV;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) return Control(urbData, submitted);
        if (urb->type != USBDEVFS_URB_TYPE_BULK) return EINVAL;
        if ((submitted.endpoint & USB_ENDPOINT_DIRECTION_IN) == 0) {
            UMockdevIoctlData* buffer =
                umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), submitted.length, &error);
            if (buffer == nullptr) return Fault(error);
            // The mutex is free here: a model that answers a command by calling CompleteIn at once
            // would otherwise deadlock on it.
            const USBD_STATUS status = model.BulkOut(submitted.endpoint, buffer->data, submitted.length);
            std::lock_guard<std::mutex> lock(mutex);
            ++counters.bulkOut;
            // A failed OUT transfer reports 0 bytes sent, a successful one its full length;
            // partial writes don't occur. The empty data tells Reap to leave the client's buffer
            // alone.
            done.push_back({submitted.address, UrbStatusOf(status), USBD_SUCCESS(status) ? submitted.length : 0, {}});
            reapable.notify_all();
            return 0;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The URB must be queued before the model hears of it. If the model completes from
            // inside InTransferQueued, CompleteIn has to find the URB in the queue, or it returns
            // false and the data isn't taken.
            waiting[submitted.endpoint].push_back(submitted);
        }
        model.InTransferQueued(submitted.endpoint);
        return 0;
    }

    // The answer is written into the buffer now and reaped later, which the
    // client cannot tell from a kernel that writes it at completion.
    int Control(UMockdevIoctlData* urbData, const Urb& submitted)
    {
        // The buffer starts with the 8-byte setup packet. Without this check the subtraction for
        // the room below would wrap around.
        if (submitted.length < kSetupBytes) return EINVAL;
        GError* error = nullptr;
        UMockdevIoctlData* buffer =
            umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), submitted.length, &error);
        if (buffer == nullptr) return Fault(error);
        const uint8_t* setup = buffer->data;
        const uint8_t requestType = setup[0], request = setup[1];
        const uint16_t value = uint16_t(setup[2] | setup[3] << 8);
        // The answer is limited by both the setup packet's own length field (bytes 6 and 7, low
        // byte first) and the space after the packet. With a field of 64 and a 72-byte buffer the
        // room is 64, so an 18-byte descriptor is delivered whole and n is 18.
        const uint32_t room = std::min<uint32_t>(uint16_t(setup[6] | setup[7] << 8), submitted.length - kSetupBytes);
        std::vector<uint8_t> answer;
        // A stall is the default: it answers unsupported requests, and descriptors for which the
        // model returns nothing.
        int status = -EPIPE;
        if (requestType == 0x80 && request == 6) {  // GET_DESCRIPTOR
            // The value holds the descriptor type in its high byte and the index in its low byte,
            // so 0x0100 asks for type 1, index 0.
            answer = model.Descriptor(uint8_t(value >> 8), uint8_t(value));
            if (!answer.empty()) status = 0;
        } else if (requestType == 0x80 && request == 0) {  // GET_STATUS
            answer = {0, 0};
            status = 0;
        }
        const uint32_t n = status == 0 ? std::min<uint32_t>(room, uint32_t(answer.size())) : 0;
        std::memcpy(buffer->data + kSetupBytes, answer.data(), n);
        std::lock_guard<std::mutex> lock(mutex);
        ++counters.controlRequests;
        done.push_back({submitted.address, status, n, {}});
        reapable.notify_all();
        return 0;
    }

    // Hands the oldest finished URB to the client in three steps, each reached through the one
    // before: the pointer slot, the URB, then its data buffer. Client memory is touched after the
    // lock is dropped, so completions aren't held up meanwhile.
    int Reap(UMockdevIoctlData* arg)
    {
        Reapable r;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The wait releases the mutex, letting CompleteIn or Unplug add an entry, and returns
            // at once if one is already there.
            reapable.wait_for(lock, kReapWait, [&] { return !done.empty(); });
            // ENODEV comes only when the queue is empty, so after an unplug the client first
            // collects every finished URB and then learns that the device is gone.
            if (done.empty()) return gone ? ENODEV : EAGAIN;
            r = std::move(done.front());
            done.pop_front();
            if (!r.data.empty()) ++counters.inReaped;
        }
        // The client's pointer slot gets the URB's address; resolving it
        // then reaches the URB itself, and its buffer.
        GError* error = nullptr;
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (slot == nullptr) return Fault(error);
        std::memcpy(slot->data, &r.address, sizeof r.address);
        // This resolve reads the address just copied into the slot, so the copy has to come first.
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(slot, 0, sizeof(usbdevfs_urb), &error);
        if (urbData == nullptr) return Fault(error);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        urb->status = r.status;
        urb->actual_length = int(r.actual);
        if (!r.data.empty()) {
            UMockdevIoctlData* buffer =
                umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), r.data.size(), &error);
            if (buffer == nullptr) return Fault(error);
            std::memcpy(buffer->data, r.data.data(), r.data.size());
        }
        return 0;
    }

    // Ends a waiting IN URB early. It still passes through the finished queue, since the client
    // gets a cancelled URB back by reaping it.
    int Discard(unsigned long address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [endpoint, urbs] : waiting) {
            for (auto it = urbs.begin(); it != urbs.end(); ++it) {
                if (it->address != address) continue;
                // Erasing invalidates the iterator, which is why the function returns from inside
                // the loop.
                urbs.erase(it);
                ++counters.discards;
                done.push_back({address, -ENOENT, 0, {}});
                reapable.notify_all();
                return 0;
            }
        }
        return EINVAL;  // already completed: the client reaps it as it ended
    }
};

// Describes the model to umockdev as a text record and then attaches the ioctl handler to its
// node. With the default options the node is /dev/bus/usb/001/005 and the device's place in sysfs
// is 1-1.
UsbfsDevice::UsbfsDevice(standin::UsbDeviceModel& model, UsbfsOptions options)
    : impl_(std::make_unique<Impl>(model, options))
{
    Impl& d = *impl_;
    char node[40], place[16];
    std::snprintf(node, sizeof node, "bus/usb/%03u/%03u", unsigned(options.bus), unsigned(options.address));
    std::snprintf(place, sizeof place, "%u-1", unsigned(options.bus));
    d.node = std::string("/dev/") + node;
    std::vector<uint8_t> descriptors = model.Descriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0);
    const std::vector<uint8_t> config = model.Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0);
    // The sysfs descriptors attribute is the device descriptor followed directly by the
    // configuration, so the two are joined before the hex dump.
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    USB_DEVICE_DESCRIPTOR device{};
    // Copies no more than the model returned; fields beyond a short descriptor stay zero.
    std::memcpy(&device, descriptors.data(), std::min(sizeof device, descriptors.size()));
    char ids[64];
    // The doubled backslash puts a literal \n into the record, which umockdev turns into the
    // newline ending the attribute's value. The real newline after it ends the record line.
    std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", unsigned(device.idVendor),
                  unsigned(device.idProduct));
    d.sysPath = "/sys/devices/pci0000:00/usb" + std::to_string(options.bus) + "/" + place;
    // The record format of umockdev-record: P path, N node, E property,
    // A attribute, H binary attribute in hex.
    const std::string record =
        "P: /devices/pci0000:00/usb" + std::to_string(options.bus) + "/" + place + "\nN: " + node +
        "\nE: DEVNAME=" + d.node + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n" +
        "A: busnum=" + std::to_string(options.bus) + "\\n\nA: devnum=" + std::to_string(options.address) +
        "\\n\nA: speed=480\\n\nA: bConfigurationValue=" + std::to_string(config.size() > 5 ? config[5] : 1) + "\\n\n" +
        ids + "A: dev=189:" + std::to_string(options.address) + "\\n\nH: descriptors=" + Hex(descriptors) + "\n";
    d.testbed = umockdev_testbed_new();
    d.handler = umockdev_ioctl_base_new();
    // The handler keeps this raw pointer. It stays valid because the Impl lives on the heap and
    // the destructor detaches the handler before the Impl is freed.
    g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(Impl::HandleIoctl), &d);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(d.testbed, record.c_str(), &error) ||
        !umockdev_testbed_attach_ioctl(d.testbed, d.node.c_str(), d.handler, &error)) {
        const std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        // The destructor doesn't run when a constructor throws, so both objects are released here.
        g_object_unref(d.handler);
        g_object_unref(d.testbed);
        throw std::runtime_error("umockdev testbed: " + message);
    }
}

UsbfsDevice::~UsbfsDevice()
{
    Impl& d = *impl_;
    GError* error = nullptr;
    if (!umockdev_testbed_detach_ioctl(d.testbed, d.node.c_str(), &error) && error) g_error_free(error);
    g_object_unref(d.handler);
    g_object_unref(d.testbed);
}

// Finishes the oldest waiting IN URB of the endpoint with the model's data. Returns false, taking
// nothing, if the device is gone or no URB waits, so the caller keeps the data.
bool UsbfsDevice::CompleteIn(uint8_t endpointAddress, const uint8_t* data, uint32_t length, USBD_STATUS status,
                             std::optional<uint64_t>)
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    std::deque<Impl::Urb>& urbs = d.waiting[endpointAddress];
    if (d.gone || urbs.empty()) return false;
    const Impl::Urb urb = urbs.front();
    urbs.pop_front();
    const uint32_t n = std::min(length, urb.length);
    // More data than the URB can hold is an overflow: 600 bytes for a 512-byte URB deliver the
    // first 512 with -EOVERFLOW. A status that is already a failure is kept.
    const USBD_STATUS ended = length > urb.length && USBD_SUCCESS(status) ? USBD_STATUS_BABBLE_DETECTED : status;
    Impl::Reapable r{urb.address, UrbStatusOf(ended), n, {}};
    // Copied because the URB is reaped later, when the caller's buffer may be gone.
    if (n > 0) r.data.assign(data, data + n);
    d.done.push_back(std::move(r));
    d.reapable.notify_all();
    return true;
}

void UsbfsDevice::Unplug()
{
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // A second call does nothing, so the device is removed from the testbed once.
        if (d.gone) return;
        d.gone = true;
        for (auto& [endpoint, urbs] : d.waiting) {
            for (const Impl::Urb& urb : urbs) d.done.push_back({urb.address, -ESHUTDOWN, 0, {}});
            urbs.clear();
        }
        d.reapable.notify_all();
    }
    // Done after the lock is released, so ioctls that arrive during the removal can still be
    // answered.
    umockdev_testbed_remove_device(d.testbed, d.sysPath.c_str());
}

UsbfsCounters UsbfsDevice::Counters()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters;
}

// Counts waiting and finished URBs under one lock, so a URB moving between the queues is counted
// exactly once.
size_t UsbfsDevice::UrbsOutstanding()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    size_t n = impl_->done.size();
    for (auto& [endpoint, urbs] : impl_->waiting) n += urbs.size();
    return n;
}

}  // namespace usb_test
