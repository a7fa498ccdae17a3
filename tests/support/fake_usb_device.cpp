/*
 * Plays the camera's side of the bus: descriptor requests return stored bytes, OUT transfers are
 * optionally recorded and get the configured status, and status IN transfers are completed at once
 * through the link. Other IN transfers are left pending.
 */
#include "tests/support/fake_usb_device.h"

#include "tests/support/usb_descriptors.h"

namespace support {
namespace {

constexpr uint8_t kStatusEndpointAddress = 0x83;

}  // namespace

FakeUsbDevice::FakeUsbDevice(int endpoints, bool classSpecific)
    : deviceDescriptor(DeviceDescriptorBytes()),
      configDescriptor(ConfigurationDescriptorBytes(endpoints, classSpecific))
{}

std::vector<uint8_t> FakeUsbDevice::Descriptor(uint8_t type, uint8_t index)
{
    // Runs before the index and type are checked, so it also sees requests that get an empty
    // answer.
    if (onDescriptor) {
        onDescriptor(type);
    }
    if (index != 0) {
        return {};
    }
    if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
        return deviceDescriptor;
    }
    if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return configDescriptor;
    }
    return {};
}

USBD_STATUS FakeUsbDevice::BulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length)
{
    if (recordOut) {
        std::lock_guard lock(mutex_);
        outBlocks_.push_back({endpointAddress, std::vector<uint8_t>(data, data + length)});
    }
    return outStatus;
}

void FakeUsbDevice::InTransferQueued(uint8_t endpointAddress)
{
    if (endpointAddress != kStatusEndpointAddress || link_ == nullptr) {
        return;
    }
    // Counted before completing, so whoever the completion wakes already sees this read.
    ++statusReads_;
    link_->CompleteIn(endpointAddress, statusBlock.data(), uint32_t(statusBlock.size()));
}

std::vector<FakeUsbDevice::OutBlock> FakeUsbDevice::OutBlocks()
{
    // The copy is made under the lock, so the caller can walk it while more blocks arrive.
    std::lock_guard lock(mutex_);
    return outBlocks_;
}

}  // namespace support
