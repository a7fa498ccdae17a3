// The USB bus stand-in: the physical device object below the driver. It takes
// IOCTL_INTERNAL_USB_SUBMIT_URB (get descriptor, select configuration, bulk
// transfers, abort and reset pipe), IOCTL_INTERNAL_USB_GET_PORT_STATUS and
// IOCTL_INTERNAL_USB_RESET_PORT, and passes device traffic to a device model.
//
// Completions run as a real bus runs them: from a bus completion thread at
// DISPATCH_LEVEL, asynchronously, the transfers of one pipe in submission
// order. With inline completion (manual-clock tests) they run in the thread
// that causes them instead, still at DISPATCH_LEVEL, before that call returns
// (unless another thread is running completions of this bus at that moment,
// which then runs them, in order).
//
// Every bulk IN transfer pends (STATUS_PENDING) until the device answers it
// with CompleteIn, or an abort or unplug ends it. Every other request either
// completes before IofCallDriver returns (which returns its final status) or
// pends and completes later, chosen at random (pendFraction, seed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/usb.h"

namespace standin {

// A USB device behind the bus: answers descriptor requests and takes the
// traffic of its endpoints. Its methods are called in the submitting thread
// (at the submitter's IRQL), never with a bus lock held, possibly from
// several threads at once; they may call back into the bus (CompleteIn).
class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;
    // Device descriptor (type 1) or the whole configuration descriptor with
    // its interfaces and endpoints (type 2), for index 0. Empty: the request
    // stalls.
    virtual std::vector<uint8_t> Descriptor(uint8_t type, uint8_t index) = 0;
    // Called once the configuration has been selected.
    virtual void Configured() {}
    // A bulk OUT transfer arrived on the endpoint; returns its USBD status.
    virtual USBD_STATUS BulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length) = 0;
    // A bulk IN transfer was queued on the endpoint: the model may answer it
    // now or later with UsbBus::CompleteIn.
    virtual void InTransferQueued(uint8_t endpointAddress) { (void)endpointAddress; }
    virtual void PortReset() {}
};

// What the driver finds below it as its physical device object: the stand-in
// bus with a device model, or the libusb backend with a real device.
class UsbBusBackend {
public:
    virtual ~UsbBusBackend() = default;
    virtual PDEVICE_OBJECT PhysicalDeviceObject() = 0;
    // False once the device has left the bus.
    virtual bool Connected() = 0;
    // Why the backend last refused a request, in words for the user (what
    // happened and what to do about it); empty when it refused none.
    virtual std::string Problem() { return {}; }
};

// The bus as a device model sees it: where its IN endpoints send. The
// stand-in bus is one; so is any emulation that carries a model's traffic
// over another USB stack.
class UsbDeviceLink {
public:
    virtual ~UsbDeviceLink() = default;
    // Completes the oldest pending IN transfer of the endpoint (see UsbBus).
    virtual bool CompleteIn(uint8_t endpointAddress, const uint8_t* data, uint32_t length,
                            USBD_STATUS status = USBD_STATUS_SUCCESS, std::optional<uint64_t> tag = std::nullopt) = 0;
    // Takes the device off the bus.
    virtual void Unplug() = 0;
};

struct UsbBusOptions {
    bool inlineCompletion = false;
    // Bus chaos: fraction of requests that pend and complete later on the
    // completion thread instead of completing before IofCallDriver returns
    // (OUT transfers and control requests), and a seed.
    double pendFraction = 0.5;
    uint64_t seed = 1;
};

struct UsbBusCounters {
    uint64_t urbs = 0;                  // URBs submitted, of any function
    uint64_t inTransfersCompleted = 0;  // IN transfers answered through CompleteIn
    uint64_t outTransfers = 0;          // OUT transfers passed to the model
    uint64_t aborts = 0;
    uint64_t pipeResets = 0;
    uint64_t portResets = 0;
    uint64_t portStatusQueries = 0;
};

class UsbBus : public UsbBusBackend, public UsbDeviceLink {
public:
    UsbBus(UsbDeviceModel& model, UsbBusOptions options = {});
    // Runs the completions already decided, then stops the completion thread.
    // Completes nothing else: an IN transfer still pending is reported as a
    // violation and dropped (its owner may already have freed it).
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    PDEVICE_OBJECT PhysicalDeviceObject() override;

    // Device side: completes the oldest pending IN transfer of the endpoint
    // with these bytes and this USBD status. The bytes are copied before it
    // returns; TransferBufferLength becomes the bytes copied. More bytes than
    // the transfer holds fill it and end it with USBD_STATUS_BABBLE_DETECTED.
    // Returns false when no transfer is pending (the data is then lost, as a
    // real device's would be). A device may tag the transfer (say, with the
    // number of the frame it carries): while its completion routine runs,
    // CompletingTransferTag gives the tag on that thread.
    bool CompleteIn(uint8_t endpointAddress, const uint8_t* data, uint32_t length,
                    USBD_STATUS status = USBD_STATUS_SUCCESS, std::optional<uint64_t> tag = std::nullopt) override;
    // The tag of the IN transfer whose completion routine runs on the calling
    // thread (inside it, whatever the driver calls from there); none outside
    // a completion routine or for an untagged transfer.
    static std::optional<uint64_t> CompletingTransferTag();
    size_t PendingIn(uint8_t endpointAddress);
    // Waits (real time, at most timeoutMs) until at least count IN transfers
    // are pending on the endpoint.
    bool WaitForPendingIn(uint8_t endpointAddress, size_t count, int timeoutMs = 5000);

    // Surprise removal: port status no longer shows the device connected,
    // pending and new transfers fail with USBD_STATUS_DEVICE_GONE
    // (STATUS_DEVICE_NOT_CONNECTED), and so do the other requests except the
    // port status query and abort pipe. Replug attaches it again (the pipes
    // stay as they were selected).
    void Unplug() override;
    void Replug();
    bool Connected() override;

    // The next n abort-pipe requests fail with USBD_STATUS_DEV_NOT_RESPONDING
    // and end none of the pipe's transfers (not counted in aborts): a host
    // controller that could not reach the pipe.
    void FailAborts(uint64_t n);

    UsbBusCounters Counters();
    // For a host that keeps the bus from one run to the next: reports IN
    // transfers still pending, as the destructor does, and starts the
    // counters, the abort failures and the random choice of the requests
    // that pend afresh, as a new bus with the same options would have them.
    void EndRun();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace standin
