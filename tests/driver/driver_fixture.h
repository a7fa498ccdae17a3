// Shared pieces of the driver tests: the fixture that loads the driver
// (tests/support/driver_test.h); small USB devices to initialise against (a configurable fake behind the stand-in
// bus, and a scripted bus that shows the driver's URBs); and a camera rig that
// brings one camera up through the stand-in stream class.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/adapter/camera_state.h"
#include "platform/standin.h"
#include "platform/stream_class_host.h"
#include "platform/usb_bus.h"
#include "tests/support/fake_usb_device.h"
#include "tests/support/usb_descriptors.h"
#include "tests/support/driver_test.h"

namespace drivertest {

using ::DriverTest;

using support::ConfigurationDescriptorBytes;
using support::DeviceDescriptorBytes;
using support::EndpointAddress;
using support::FakeUsbDevice;

// A fake device on its own stand-in bus.
struct FakeCameraOnBus {
    explicit FakeCameraOnBus(int endpoints = 3, standin::UsbBusOptions options = {})
        : device(endpoints), bus(device, options)
    {
        device.SetLink(&bus);
    }
    FakeUsbDevice device;
    standin::UsbBus bus;
};

// A physical device object whose bus is the test itself: it answers every
// URB from a script and records what the driver sent, so a test sees the
// URBs exactly (lengths, pipe sizes) and can make any of them fail. Every
// request completes before IofCallDriver returns, or, with pend, from a
// thread of its own after it returned STATUS_PENDING.
class ScriptedBus {
public:
    struct DescriptorRequest {
        UCHAR type;
        ULONG length;
    };
    struct PipeSetup {
        ULONG maximumTransferSize;
    };

    explicit ScriptedBus(int endpoints = 3);
    ~ScriptedBus();  // waits for pended completions
    PDEVICE_OBJECT PhysicalDeviceObject() { return &device_; }

    // Script (set before use).
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configDescriptor;
    NTSTATUS selectStatus = STATUS_SUCCESS;             // returned for the select-configuration request
    USBD_STATUS selectUrbStatus = USBD_STATUS_SUCCESS;  // put into its URB header
    NTSTATUS bulkStatus = STATUS_SUCCESS;
    ULONG bulkBytes = ~0u;  // bytes a bulk transfer reports done; ~0: all it asked for
    bool pend = false;

    // Record.
    std::vector<DescriptorRequest> Descriptors();
    std::vector<PipeSetup> SelectedPipes();
    int Selections();
    std::vector<_URB_BULK_OR_INTERRUPT_TRANSFER> BulkTransfers();
    // Bytes of each bulk OUT transfer, copied when it was submitted.
    std::vector<std::vector<uint8_t>> OutData();
    // Pipe handle the bus hands out for endpoint index i.
    USBD_PIPE_HANDLE PipeHandle(int i) { return &pipeTokens_[i]; }

private:
    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS Handle(PIRP irp);
    NTSTATUS Finish(PIRP irp, NTSTATUS status);

    DRIVER_OBJECT driver_{};
    DEVICE_OBJECT device_{};
    int pipeTokens_[8] = {};
    std::mutex mutex_;
    std::vector<DescriptorRequest> descriptors_;
    std::vector<PipeSetup> pipes_;
    int selections_ = 0;
    std::vector<_URB_BULK_OR_INTERRUPT_TRANSFER> bulk_;
    std::vector<std::vector<uint8_t>> outData_;
    std::vector<std::thread> completers_;
};

constexpr ULONG kSettingSentinel = 0xC0FFEE11;

// One camera brought up through the stand-in stream class (SRB_INITIALIZE_DEVICE,
// SRB_GET_STREAM_INFO, SRB_INITIALIZATION_COMPLETE); torn down with
// SRB_UNINITIALIZE_DEVICE when the rig goes.
struct Camera {
    static std::unique_ptr<Camera> Create(PDEVICE_OBJECT pdo, NTSTATUS* status = nullptr);
    CameraExtension* Ext() { return static_cast<CameraExtension*>(device->Extension()); }
    // A camera setting through the device property set.
    NTSTATUS SetSetting(ULONG id, ULONG value);
    // The value a get leaves in a buffer that held kSettingSentinel (the
    // get must succeed).
    ULONG GetSetting(ULONG id, ULONG* returned = nullptr);
    std::unique_ptr<standin::Device> device;
};

// The 48 bytes of a command block.
std::array<uint8_t, 48> BytesOf(const CameraCommand& command);

}  // namespace drivertest
