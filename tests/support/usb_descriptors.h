// The descriptors of the fake cameras the tests put on the bus: a device
// descriptor and one configuration with one vendor interface.
#pragma once

#include <cstdint>
#include <vector>

namespace support {

// Endpoint addresses in interface order: command OUT, frame IN, status IN,
// then spare IN endpoints.
uint8_t EndpointAddress(int index);
std::vector<uint8_t> DeviceDescriptorBytes();
// One configuration with one vendor interface of `endpoints` bulk endpoints
// (512-byte packets; the status endpoint's 64). With classSpecific, a
// class-specific descriptor follows the interface, which a walk must step
// over.
std::vector<uint8_t> ConfigurationDescriptorBytes(int endpoints, bool classSpecific = false);

}  // namespace support
