// A device model shown to the Linux USB stack as a real USB device, through
// umockdev (the test program runs under umockdev-wrapper): the device with
// its descriptors in the mocked /sys, its node under /dev/bus/usb, and the
// usbfs ioctls that libusb sends on that node answered here, in umockdev's
// handler thread. The same model (the simulated camera) serves the stand-in
// bus, so what arrives through libusb can be compared byte for byte.
//
// What the handler does, as the kernel's usbfs would:
// - bulk OUT URBs go to the model's BulkOut and are reapable at once with
//   its status; bulk IN URBs wait until the model completes them through
//   CompleteIn (this is the model's UsbDeviceLink);
// - control URBs answer GET_DESCRIPTOR from the model and GET_STATUS;
// - DISCARDURB of a waiting IN URB makes it reapable with -ENOENT;
// - claim, release, set interface and configuration, clear halt and reset
//   are taken (a reset is the model's PortReset);
// - after Unplug, waiting URBs are reapable with -ESHUTDOWN (as a host
//   controller ends them when the device drops off), further ioctls fail
//   with ENODEV, and the device leaves the mocked /sys.
//
// umockdev's device node is a socket, which poll() always finds writable,
// so libusb's event loop never sleeps on it. An empty reap therefore waits
// up to a millisecond for a completion before answering EAGAIN: it stands
// in for the wait in poll(), which keeps the loop from taking two cores.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb_bus.h"

namespace usb_test {

struct UsbfsOptions {
    uint8_t bus = 1, address = 5;
    bool refuseInterfaces = false;  // claiming an interface fails with EBUSY
};

struct UsbfsCounters {
    uint64_t claims = 0;
    uint64_t releases = 0;
    uint64_t resets = 0;
    uint64_t clearHalts = 0;
    uint64_t discards = 0;  // of URBs still waiting
    uint64_t controlRequests = 0;
    uint64_t bulkOut = 0;
    uint64_t inReaped = 0;                     // IN URBs reaped with data
    std::vector<unsigned long> unknownIoctls;  // request numbers answered ENOTTY
};

// True when this program runs with umockdev's preload library.
bool UnderUmockdev();

class UsbfsDevice : public standin::UsbDeviceLink {
public:
    // Builds a testbed with the model's device in it. The model must outlive
    // this object; attach it (CameraModel::Attach) to this object.
    UsbfsDevice(standin::UsbDeviceModel& model, UsbfsOptions options = {});
    // Close every libusb handle on the device first.
    ~UsbfsDevice() override;
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    bool CompleteIn(uint8_t endpointAddress, const uint8_t* data, uint32_t length,
                    USBD_STATUS status = USBD_STATUS_SUCCESS, std::optional<uint64_t> tag = std::nullopt) override;
    void Unplug() override;

    UsbfsCounters Counters();
    // URBs submitted and not yet reaped.
    size_t UrbsOutstanding();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace usb_test
