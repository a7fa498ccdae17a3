// What the two buses below the driver (the stand-in bus and the libusb
// backend) share: reading the select-configuration URB and the configuration
// descriptor, the IRP status of a USBD status, and the completion context.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/usb.h"

namespace standin {

// IRP status for a URB that ended with this USBD status.
NTSTATUS StatusFor(USBD_STATUS usbd);

// Completes the IRP at DISPATCH_LEVEL, as a host controller's DPC would.
void CompleteAtDispatch(PIRP irp);

struct InterfaceLayout {
    USB_INTERFACE_DESCRIPTOR descriptor{};
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
};

// The interface (number, alternate setting) of a whole configuration
// descriptor with the endpoint descriptors that follow it. False when it is
// not there or the descriptor is malformed.
bool FindInterface(const std::vector<uint8_t>& config, UCHAR number, UCHAR alternate, InterfaceLayout& out);

constexpr size_t kMaxSelectedInterfaces = 32;

// The interface entries of a select-configuration URB laid out as
// USBD_CreateConfigurationRequestEx builds it: back to back up to the header
// Length, each as long as its pipe count says. Nullopt when the URB is not
// laid out so, names no configuration descriptor or no interface, or holds
// more than kMaxSelectedInterfaces.
std::optional<std::vector<PUSBD_INTERFACE_INFORMATION>> SelectedInterfaces(PURB urb);

// Fills a pipe entry of a selected interface from its endpoint descriptor.
void DescribePipe(USBD_PIPE_INFORMATION& pipe, const USB_ENDPOINT_DESCRIPTOR& endpoint, USBD_PIPE_HANDLE handle);

}  // namespace standin
