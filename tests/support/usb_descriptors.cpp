/*
 * Builds the fake camera's device and configuration descriptors as raw bytes, with 16-bit fields
 * low byte first. The endpoint count and the optional class-specific block change the
 * configuration's size, so its total length is filled in last.
 */
#include "tests/support/usb_descriptors.h"

#include <initializer_list>

#include "platform/usb.h"

namespace support {
namespace {

// Byte by byte: GCC 12 warns falsely on vector::insert of a list here.
void Put(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes) out.push_back(b);
}

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

constexpr uint8_t kStatusEndpointAddress = 0x83;

}  // namespace

uint8_t EndpointAddress(int index)
{
    // Bit 7 marks an IN endpoint: index 0 gives OUT 0x01, 1 gives IN 0x82 and 2 gives IN 0x83.
    return index == 0 ? 0x01 : uint8_t(0x81 + index);
}

std::vector<uint8_t> DeviceDescriptorBytes()
{
    std::vector<uint8_t> d = {18, USB_DEVICE_DESCRIPTOR_TYPE};
    Put16(d, 0x0200);
    Put(d, {0xFF, 0x00, 0x00, 64});
    Put16(d, 0x1234);
    Put16(d, 0x5678);
    Put16(d, 0x0100);
    Put(d, {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> ConfigurationDescriptorBytes(int endpoints, bool classSpecific)
{
    std::vector<uint8_t> d = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 250};
    Put(d, {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, uint8_t(endpoints), 0xFF, 0, 0, 0});
    if (classSpecific) Put(d, {5, 0x24, 1, 2, 3});
    for (int i = 0; i < endpoints; ++i) {
        const uint8_t address = EndpointAddress(i);
        Put(d, {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, USB_ENDPOINT_TYPE_BULK});
        // The maximum packet size: 64 bytes for the status endpoint, 512 for the others.
        Put16(d, address == kStatusEndpointAddress ? 64 : 512);
        d.push_back(0);
    }
    // Three endpoints give 9 + 9 + 3 * 7 = 39 bytes, or 44 with the class-specific block.
    d[2] = uint8_t(d.size());
    d[3] = uint8_t(d.size() >> 8);
    return d;
}

}  // namespace support
