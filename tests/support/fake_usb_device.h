// The fake camera the tests put behind the stand-in bus: the descriptors of
// usb_descriptors.h, which a test may replace, and just enough traffic to
// bring the driver up and hold a stream open. It renders nothing: frame IN
// transfers stay pending until the test completes them on the bus.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/usb_bus.h"

namespace support {

class FakeUsbDevice : public standin::UsbDeviceModel {
public:
    // endpoints and classSpecific as for ConfigurationDescriptorBytes.
    explicit FakeUsbDevice(int endpoints = 3, bool classSpecific = false);

    // Where status IN transfers are answered; without one they stay pending.
    void SetLink(standin::UsbDeviceLink* link) { link_ = link; }

    std::vector<uint8_t> Descriptor(uint8_t type, uint8_t index) override;
    void Configured() override { ++configurations_; }
    USBD_STATUS BulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length) override;
    // Answers a status transfer at once with statusBlock.
    void InTransferQueued(uint8_t endpointAddress) override;
    void PortReset() override { ++portResets_; }

    struct OutBlock {
        uint8_t endpoint;
        std::vector<uint8_t> data;
    };
    // Every OUT transfer so far, oldest first.
    std::vector<OutBlock> OutBlocks();
    int StatusReads() const { return statusReads_; }
    int Configurations() const { return configurations_; }
    int PortResets() const { return portResets_; }

    // Set before the device is used.
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configDescriptor;
    // Called at each descriptor request, while the driver waits for it.
    std::function<void(uint8_t type)> onDescriptor;
    std::array<uint8_t, 64> statusBlock{};
    // False: OUT blocks are not kept (a device that takes millions of runs).
    bool recordOut = true;
    // What every OUT transfer returns; may change while the device is in use.
    std::atomic<USBD_STATUS> outStatus{USBD_STATUS_SUCCESS};

private:
    standin::UsbDeviceLink* link_ = nullptr;
    std::mutex mutex_;
    std::vector<OutBlock> outBlocks_;  // guarded by mutex_
    std::atomic<int> statusReads_{0};
    std::atomic<int> configurations_{0};
    std::atomic<int> portResets_{0};
};

}  // namespace support
