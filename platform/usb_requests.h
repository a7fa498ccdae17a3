// What the two buses below the driver (the stand-in bus and the libusb
// backend) share: reading the select-configuration URB and the configuration
// descriptor, the IRP status of a USBD status, and the completion context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// The layout of each selected interface in the whole configuration
// descriptor; nullopt when one is not there or has another number of
// endpoints than its pipe count.
std::optional<std::vector<InterfaceLayout>> LayoutsOf(const std::vector<uint8_t>& config,
                                                      const std::vector<PUSBD_INTERFACE_INFORMATION>& interfaces);

// What both buses keep of a pipe. A pipe is created at the first select
// configuration that names its endpoint and kept until the bus goes, so its
// handle (the pipe's address) stays valid and unique.
struct BusPipe {
    UCHAR endpointAddress = 0;
    UCHAR attributes = 0;
    ULONG maximumTransferSize = 0;  // as the driver set it at select configuration
    bool In() const { return (endpointAddress & USB_ENDPOINT_DIRECTION_IN) != 0; }
    bool TakesTransfers() const
    {
        const UCHAR type = attributes & 3;
        return type == UsbdPipeTypeBulk || type == UsbdPipeTypeInterrupt;
    }
};

// The pipe of the endpoint among the bus's pipes, created when missing, with
// the endpoint's attributes and the driver's maximum transfer size.
template <class Pipe>
Pipe* PipeOf(std::vector<std::unique_ptr<Pipe>>& pipes, const USB_ENDPOINT_DESCRIPTOR& endpoint,
             ULONG maximumTransferSize)
{
    Pipe* pipe = nullptr;
    for (auto& p : pipes)
        if (p->endpointAddress == endpoint.bEndpointAddress) pipe = p.get();
    if (pipe == nullptr) {
        pipes.push_back(std::make_unique<Pipe>());
        pipe = pipes.back().get();
        pipe->endpointAddress = endpoint.bEndpointAddress;
    }
    pipe->attributes = endpoint.bmAttributes;
    pipe->maximumTransferSize = maximumTransferSize;
    return pipe;
}

// The handle of an endpoint's pipe (see PipeOf); maximumTransferSize is what
// the driver set in the pipe entry.
using PipeForEndpoint =
    std::function<USBD_PIPE_HANDLE(const USB_ENDPOINT_DESCRIPTOR& endpoint, ULONG maximumTransferSize)>;

// Answers a select configuration: the configuration handle, and each
// interface's class, handle and pipe entries. handleTokens holds
// 1 + kMaxSelectedInterfaces addresses the bus hands out as handles.
void AnswerSelectConfiguration(PURB urb, const std::vector<PUSBD_INTERFACE_INFORMATION>& interfaces,
                               const std::vector<InterfaceLayout>& layouts, UCHAR* handleTokens,
                               const PipeForEndpoint& pipeFor);

}  // namespace standin
