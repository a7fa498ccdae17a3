// The configuration helpers of the USB driver interface. Descriptors come
// from the device, so they are walked defensively: by bLength, inside
// wTotalLength, never trusting a length field to stay in bounds.
#include <cstring>

#include "platform/kernel.h"
#include "platform/usb.h"

namespace {

// Interfaces and pipes that a request may carry: keeps the URB size well
// inside its 16-bit Length.
constexpr size_t kMaxInterfaces = 32;

// A wanted value of -1 matches anything. The descriptor's byte widens to 0..255, so a class of
// 0xFF compares as 255 and is never mistaken for the wildcard.
bool Matches(const USB_INTERFACE_DESCRIPTOR& d, LONG interfaceNumber, LONG alternateSetting, LONG interfaceClass,
             LONG interfaceSubClass, LONG interfaceProtocol)
{
    auto fits = [](LONG wanted, UCHAR actual) { return wanted == -1 || wanted == LONG(actual); };
    return fits(interfaceNumber, d.bInterfaceNumber) && fits(alternateSetting, d.bAlternateSetting) &&
           fits(interfaceClass, d.bInterfaceClass) && fits(interfaceSubClass, d.bInterfaceSubClass) &&
           fits(interfaceProtocol, d.bInterfaceProtocol);
}

}  // namespace

// Returns a pointer into config, not a copy. To look for a further match, the caller starts again
// behind the one returned. startPosition must be the first byte of a descriptor, because the walk
// reads that byte as bLength.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR config, PVOID startPosition,
                                                              LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol)
{
    if (config == nullptr || startPosition == nullptr) {
        return nullptr;
    }
    auto* base = reinterpret_cast<UCHAR*>(config);
    const size_t total = config->wTotalLength;
    // Offsets, not pointers, so that a start outside the descriptor is
    // recognised without forming an out-of-range pointer.
    const uintptr_t startAddress = reinterpret_cast<uintptr_t>(startPosition);
    const uintptr_t baseAddress = reinterpret_cast<uintptr_t>(base);
    // The lower bound is tested first so that the subtraction cannot wrap. A start exactly at the
    // end, such as offset 32 of 32, finds nothing.
    if (startAddress < baseAddress || startAddress - baseAddress >= total) {
        return nullptr;
    }
    size_t offset = startAddress - baseAddress;
    while (total - offset >= 2) {
        const size_t length = base[offset];
        // A length of 0 would keep the walk in place forever. With a total of 32, a length of 7 at
        // offset 25 just fits and ends the walk; 9 there returns null.
        if (length < 2 || length > total - offset) {
            return nullptr;
        }
        if (base[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(base + offset);
            if (Matches(*d, interfaceNumber, alternateSetting, interfaceClass, interfaceSubClass, interfaceProtocol)) {
                return d;
            }
        }
        offset += length;
    }
    return nullptr;
}

// The list ends at the first entry with a null InterfaceDescriptor. The URB keeps the config
// pointer without copying the descriptor, so that must outlive the URB, which the caller frees.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR config, PUSBD_INTERFACE_LIST_ENTRY interfaceList,
                                       std::source_location site)
{
    if (config == nullptr || interfaceList == nullptr) {
        return nullptr;
    }
    size_t interfaces = 0;
    size_t bytes = standin::kSelectConfigurationHeaderSize;
    for (; interfaceList[interfaces].InterfaceDescriptor != nullptr; ++interfaces) {
        // Reached only when another entry exists, so 32 interfaces followed by the terminator pass
        // and a 33rd is refused.
        if (interfaces == kMaxInterfaces) {
            return nullptr;
        }
        bytes += standin::InterfaceInformationSize(interfaceList[interfaces].InterfaceDescriptor->bNumEndpoints);
    }
    // Header Length is a USHORT; a larger size would be cut off when stored.
    if (bytes > 0xFFFF) {
        return nullptr;
    }
    auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, bytes, site));
    if (urb == nullptr) {
        return nullptr;
    }
    std::memset(urb, 0, bytes);
    urb->UrbHeader.Length = USHORT(bytes);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = config;

    auto* at = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (size_t i = 0; i < interfaces; ++i) {
        const USB_INTERFACE_DESCRIPTOR& d = *interfaceList[i].InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        // SelectedInterfaces later demands exactly this length for the pipe count and steps by it
        // to the next entry.
        info->Length = USHORT(standin::InterfaceInformationSize(d.bNumEndpoints));
        info->InterfaceNumber = d.bInterfaceNumber;
        info->AlternateSetting = d.bAlternateSetting;
        info->NumberOfPipes = d.bNumEndpoints;
        USBD_PIPE_INFORMATION* pipes = info->Pipes;  // NumberOfPipes entries, past the declared one
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            // A default that the driver may change before it submits the URB; the bus takes the
            // value found there at select configuration.
            pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        // Points into the URB, so the caller's list must not be used through this field once the
        // URB is freed.
        interfaceList[i].Interface = info;
        at += info->Length;
    }
    return urb;
}
