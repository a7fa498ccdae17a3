// The USB bus stand-in: the physical device object below the driver. It takes
// IOCTL_INTERNAL_USB_SUBMIT_URB (get descriptor, select configuration, bulk
// transfers, abort and reset pipe), IOCTL_INTERNAL_USB_GET_PORT_STATUS and
// IOCTL_INTERNAL_USB_RESET_PORT, and passes device traffic to a device model.
//
// Completions run as a real bus runs them: from a bus completion thread at
// DISPATCH_LEVEL, asynchronously, the transfers of one pipe in submission
// order. With inline completion (manual-clock tests) they run in the thread
// that causes them instead.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/kernel.h"
#include "platform/usb.h"

namespace standin {

// A USB device behind the bus: answers descriptor requests and takes the
// traffic of its endpoints.
class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;
    // Device descriptor (type 1) or the whole configuration descriptor with
    // its interfaces and endpoints (type 2), for index 0.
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

struct UsbBusOptions {
    bool inlineCompletion = false;
    // Bus chaos: fraction of requests that pend and complete later on the
    // completion thread instead of completing before IofCallDriver returns
    // (OUT transfers and control requests), and a seed.
    double pendFraction = 0.5;
    uint64_t seed = 1;
};

struct UsbBusCounters {
    uint64_t urbs = 0;
    uint64_t inTransfersCompleted = 0;
    uint64_t outTransfers = 0;
    uint64_t aborts = 0;
    uint64_t pipeResets = 0;
    uint64_t portResets = 0;
    uint64_t portStatusQueries = 0;
};

class UsbBus {
public:
    UsbBus(UsbDeviceModel& model, UsbBusOptions options = {});
    ~UsbBus();  // completes nothing: every transfer must be finished by then (reported otherwise)
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    PDEVICE_OBJECT PhysicalDeviceObject();

    // Device side: completes the oldest pending IN transfer of the endpoint
    // with these bytes and this USBD status. More bytes than the transfer
    // holds end it with USBD_STATUS_BABBLE_DETECTED. Returns false when no
    // transfer is pending (the data is then lost, as a real device's would be).
    bool CompleteIn(uint8_t endpointAddress, const uint8_t* data, uint32_t length,
                    USBD_STATUS status = USBD_STATUS_SUCCESS);
    size_t PendingIn(uint8_t endpointAddress);
    // Waits (real time, at most timeoutMs) until at least count IN transfers
    // are pending on the endpoint.
    bool WaitForPendingIn(uint8_t endpointAddress, size_t count, int timeoutMs = 5000);

    // Surprise removal: port status no longer shows the device connected,
    // pending and new transfers fail with USBD_STATUS_DEVICE_GONE.
    void Unplug();
    void Replug();
    bool Connected();

    UsbBusCounters Counters();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace standin
