// The bus below the driver for a real camera on Linux: the requests the
// stand-in bus takes (IOCTL_INTERNAL_USB_SUBMIT_URB with get descriptor,
// select configuration, bulk transfers, abort and reset pipe;
// IOCTL_INTERNAL_USB_GET_PORT_STATUS; IOCTL_INTERNAL_USB_RESET_PORT),
// carried out on a USB device through libusb-1.0.
//
// Every request pends and completes at DISPATCH_LEVEL. Bulk transfers are
// asynchronous libusb transfers straight from and into the URB's buffer,
// completed from the bus's libusb event thread: usbfs completes the
// transfers of one endpoint in submission order and one thread runs every
// completion, so the transfers of a pipe complete in order. The other
// requests block in libusb; they run one at a time on the bus's request
// thread and complete from there:
// - get descriptor: a GET_DESCRIPTOR control request to the device;
// - select configuration: the configuration set when it is not the active
//   one, each interface named claimed (and its alternate setting chosen);
// - reset pipe: the endpoint's halt cleared;
// - port status: connected while the device answers GET_STATUS;
// - reset port: a device reset, after which libusb claims the interfaces
//   again (a device that comes back changed counts as gone).
// Abort pipe cancels the pipe's transfers and completes once every transfer
// that was in flight has completed (cancelled, or with what it carried).
//
// Once a request finds the device gone (LIBUSB_ERROR_NO_DEVICE, a transfer
// ending LIBUSB_TRANSFER_NO_DEVICE) the bus reports it disconnected, and
// transfers fail with USBD_STATUS_DEVICE_GONE (STATUS_DEVICE_NOT_CONNECTED),
// as on the stand-in bus. libusb does not tell transfer errors apart
// (protocol, CRC and timeout errors are all LIBUSB_TRANSFER_ERROR): they
// arrive as USBD_STATUS_XACT_ERROR; an overflow arrives as
// USBD_STATUS_BABBLE_DETECTED, a stall as USBD_STATUS_STALL_PID.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb_bus.h"

namespace standin {

struct UsbEndpointSummary {
    uint8_t address = 0;
    uint8_t type = 0;  // bmAttributes & 3: USBD_PIPE_TYPE
};

// One attached USB device as the driver would see it: the endpoints of the
// first interface of its first configuration.
struct UsbDeviceSummary {
    uint8_t bus = 0, address = 0;
    uint16_t vendorId = 0, productId = 0;
    std::vector<UsbEndpointSummary> endpoints;
    // Those endpoints are bulk OUT, bulk IN and optionally bulk IN: the
    // command, frame and status endpoints of the camera.
    bool CameraLayout() const;
    std::string Place() const;  // "001-005": bus and address
    std::string Ids() const;    // "ba7e:ca01"
};

// Which device to open: the first with the camera's endpoint layout, the
// first with these IDs, or the one at this place.
struct UsbDeviceSelector {
    enum class Kind { FirstCamera, Ids, Place };
    Kind kind = Kind::FirstCamera;
    uint16_t vendorId = 0, productId = 0;
    uint8_t bus = 0, address = 0;
};

// "usb", "usb:VID:PID" (four hex digits each) or "usb:BUS-ADDR" (decimal).
// Throws std::invalid_argument saying what is accepted.
UsbDeviceSelector ParseUsbDeviceSelector(const std::string& text);

// The attached devices, in libusb's order. Throws std::runtime_error when
// libusb cannot reach the USB devices at all.
std::vector<UsbDeviceSummary> ListUsbDevices();

class LibusbBus : public UsbBusBackend {
public:
    // Opens the selected device (claims nothing yet: the driver's select
    // configuration does). Throws std::runtime_error with what went wrong and
    // what to do: no such device, no permission (with the udev rule that
    // would give it), libusb unavailable.
    static std::unique_ptr<LibusbBus> Open(const UsbDeviceSelector& selector);
    // Expects no transfer in flight (the driver has been uninitialised); one
    // that is left is reported as a violation, cancelled and dropped without
    // completing its IRP.
    ~LibusbBus() override;
    LibusbBus(const LibusbBus&) = delete;
    LibusbBus& operator=(const LibusbBus&) = delete;

    PDEVICE_OBJECT PhysicalDeviceObject() override;
    bool Connected() override;
    std::string Problem() override;
    const UsbDeviceSummary& Device() const;

    struct Impl;

private:
    explicit LibusbBus(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace standin
