/*
 * Reads the two inputs of a select configuration, the driver's URB and the device's configuration
 * descriptor, and writes the answer back into the URB. The order is SelectedInterfaces, then
 * LayoutsOf on its entries, then AnswerSelectConfiguration on both vectors; the last step checks
 * nothing again and relies on equal lengths and matching pipe counts. FindInterface does the
 * descriptor walk for LayoutsOf. Two small helpers turn a USBD status into an IRP status and
 * complete an IRP at raised IRQL.
 */
#include "platform/usb_requests.h"

#include <algorithm>
#include <cstring>

namespace standin {

NTSTATUS StatusFor(USBD_STATUS usbd)
{
    if (USBD_SUCCESS(usbd)) return STATUS_SUCCESS;
    switch (usbd) {
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
        return STATUS_INVALID_PARAMETER;
    // Failures without a case of their own, such as USBD_STATUS_BABBLE_DETECTED, all end here, so
    // the IRP status alone does not tell them apart.
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

void CompleteAtDispatch(PIRP irp)
{
    KIRQL old;
    // Completion routines run inside IoCompleteRequest, so the raise must come first. After that
    // call the IRP may already be freed and must not be touched.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT_BOOST);
    KeLowerIrql(old);
}

// Endpoints are appended to out, so the caller passes an empty layout. Interfaces that do not
// match overwrite out.descriptor too, so out has meaning only when the result is true.
bool FindInterface(const std::vector<uint8_t>& config, UCHAR number, UCHAR alternate, InterfaceLayout& out)
{
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return false;
    // wTotalLength is little-endian: bytes 0x29 0x01 give 0x0129 = 297. The smaller of it and the
    // bytes held bounds the walk.
    const size_t total = std::min<size_t>(config.size(), config[2] | (config[3] << 8));
    bool found = false;
    for (size_t offset = 0; total - offset >= 2;) {
        const size_t length = config[offset];
        if (length < 2 || length > total - offset) return false;
        const UCHAR type = config[offset + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            // The next interface descriptor ends the endpoint list of the match.
            if (found) break;
            std::memcpy(&out.descriptor, &config[offset], sizeof out.descriptor);
            found = out.descriptor.bInterfaceNumber == number && out.descriptor.bAlternateSetting == alternate;
        } else if (found && type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            USB_ENDPOINT_DESCRIPTOR endpoint;
            std::memcpy(&endpoint, &config[offset], sizeof endpoint);
            out.endpoints.push_back(endpoint);
        }
        offset += length;
    }
    return found && out.endpoints.size() == out.descriptor.bNumEndpoints;
}

std::optional<std::vector<PUSBD_INTERFACE_INFORMATION>> SelectedInterfaces(PURB urb)
{
    _URB_SELECT_CONFIGURATION& s = urb->UrbSelectConfiguration;
    const size_t length = s.Hdr.Length;
    if (length < kSelectConfigurationHeaderSize || s.ConfigurationDescriptor == nullptr) return std::nullopt;
    std::vector<PUSBD_INTERFACE_INFORMATION> interfaces;
    auto* bytes = reinterpret_cast<UCHAR*>(urb);
    for (size_t offset = kSelectConfigurationHeaderSize; offset < length;) {
        // The fixed part must fit before its fields are read. The limit is tested before adding,
        // so 32 entries pass and a 33rd is refused.
        if (length - offset < InterfaceInformationSize(0) || interfaces.size() == kMaxSelectedInterfaces)
            return std::nullopt;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(bytes + offset);
        if (info->NumberOfPipes > 255 || info->Length != InterfaceInformationSize(info->NumberOfPipes) ||
            info->Length > length - offset)
            return std::nullopt;
        // These pointers lead into the URB itself and last only as long as it does.
        interfaces.push_back(info);
        offset += info->Length;
    }
    if (interfaces.empty()) return std::nullopt;
    return interfaces;
}

std::optional<std::vector<InterfaceLayout>> LayoutsOf(const std::vector<uint8_t>& config,
                                                      const std::vector<PUSBD_INTERFACE_INFORMATION>& interfaces)
{
    std::vector<InterfaceLayout> layouts(interfaces.size());
    for (size_t i = 0; i < interfaces.size(); ++i) {
        // Equal counts here keep the pipe loop of AnswerSelectConfiguration inside each entry.
        if (!FindInterface(config, interfaces[i]->InterfaceNumber, interfaces[i]->AlternateSetting, layouts[i]) ||
            layouts[i].endpoints.size() != interfaces[i]->NumberOfPipes)
            return std::nullopt;
    }
    return layouts;
}

void AnswerSelectConfiguration(PURB urb, const std::vector<PUSBD_INTERFACE_INFORMATION>& interfaces,
                               const std::vector<InterfaceLayout>& layouts, UCHAR* handleTokens,
                               const PipeForEndpoint& pipeFor)
{
    urb->UrbSelectConfiguration.ConfigurationHandle = &handleTokens[0];
    for (size_t i = 0; i < interfaces.size(); ++i) {
        PUSBD_INTERFACE_INFORMATION info = interfaces[i];
        const USB_INTERFACE_DESCRIPTOR& d = layouts[i].descriptor;
        info->Class = d.bInterfaceClass;
        info->SubClass = d.bInterfaceSubClass;
        info->Protocol = d.bInterfaceProtocol;
        info->InterfaceHandle = &handleTokens[1 + i];
        USBD_PIPE_INFORMATION* pipes = info->Pipes;  // NumberOfPipes entries
        for (size_t p = 0; p < layouts[i].endpoints.size(); ++p) {
            const USB_ENDPOINT_DESCRIPTOR& e = layouts[i].endpoints[p];
            pipes[p].MaximumPacketSize = e.wMaxPacketSize;
            pipes[p].EndpointAddress = e.bEndpointAddress;
            pipes[p].Interval = e.bInterval;
            pipes[p].PipeType = USBD_PIPE_TYPE(e.bmAttributes & 3);
            // MaximumTransferSize is input from the driver: it is passed on and left as it was.
            pipes[p].PipeHandle = pipeFor(e, pipes[p].MaximumTransferSize);
        }
    }
}

}  // namespace standin
