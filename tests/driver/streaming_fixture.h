// Shared pieces of the streaming tests: video formats, and a rig that opens
// the capture pin of one camera on a fake USB device under the manual clock,
// so a test decides when each bulk read completes (and with what), when the
// frame work item runs and when the delivery timer fires.
//
// The bus completes inline: a read completed through CompleteTransfer runs
// ReadComplete in the test's thread, and a work item runs in RunWorkItems.
// Only the reader thread runs on its own; the rig waits for it to have all
// ten reads in flight again before it hands control back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/adapter/camera_state.h"
#include "platform/ks.h"
#include "platform/standin.h"
#include "platform/stream_class_host.h"
#include "platform/usb_bus.h"
#include "tests/driver/driver_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/video_format.h"

namespace streamtest {

constexpr uint8_t kFrameEndpoint = 0x82;
constexpr LONGLONG kPeriod = 250000;  // the default frame period, 100 ns units
constexpr LONGLONG kHalfPeriod = kPeriod / 2;

using support::VideoFormat;

// A raw frame of W x H bytes with a recognisable pattern.
std::vector<uint8_t> PatternFrame(uint32_t width, uint32_t height, uint32_t seed);

// How many of the commands set the camera to runState.
size_t CountRunState(const std::vector<CameraCommand>& commands, UCHAR runState);

using support::Eventually;

class ManualStreamTest : public drivertest::DriverTest {
protected:
    ManualStreamTest() : DriverTest(standin::ClockMode::Manual) {}
    void SetUp() override;
    void TearDown() override;

    // Opens the pin with the format; false (status in *status) when refused.
    bool Open(const KS_DATAFORMAT_VIDEOINFOHEADER& format, NTSTATUS* status = nullptr);
    bool Open(LONG width, LONG height) { return Open(VideoFormat(width, height)); }
    // PAUSE (streaming starts, the reader fills its ten reads), then RUN.
    void StartRunning(bool withClock = true);
    void SetState(KSSTATE state);

    // Completes the oldest pending read on the frame pipe with the bytes and
    // status, then waits for the reader to have `refill` reads in flight.
    void CompleteTransfer(const uint8_t* data, uint32_t length, USBD_STATUS status = USBD_STATUS_SUCCESS,
                          size_t refill = kReadSlotCount);
    void CompleteTransfer(uint32_t length, USBD_STATUS status = USBD_STATUS_SUCCESS)
    {
        std::vector<uint8_t> zeros(length);
        CompleteTransfer(zeros.data(), length, status);
    }
    // Sends a whole raw frame in the frame pipe's transfers, each as CompleteTransfer.
    void SendFrame(const std::vector<uint8_t>& raw, uint32_t width, uint32_t height);
    void SendFrame(uint32_t width, uint32_t height, uint32_t seed = 1)
    {
        SendFrame(PatternFrame(width, height, seed), width, height);
    }

    std::shared_ptr<standin::ReadRequest> Submit(uint32_t bytes);
    std::shared_ptr<standin::ReadRequest> Submit() { return Submit(Ext()->FrameSize); }

    CameraExtension* Ext() { return camera_->Ext(); }
    StreamContext* Context() { return OpenStreamContext(Ext()); }
    // The stream time the delivery timer reads.
    int64_t StreamTime() { return clock_->StreamTime(); }
    // Blocks sent on the command pipe, oldest first.
    std::vector<CameraCommand> CommandsSent();

    // Stops and closes the pin, if open.
    void Close();

    std::unique_ptr<drivertest::FakeCameraOnBus> usb_;
    std::unique_ptr<drivertest::Camera> camera_;
    std::unique_ptr<standin::MasterClock> clock_;
    std::unique_ptr<standin::Stream> stream_;
};

// Completed with data: status, DataUsed and the frame header fields.
void ExpectDelivered(const standin::ReadRequest& request, ULONG frameSize);
// Completed without data: the status and DataUsed 0.
void ExpectReturned(const standin::ReadRequest& request, NTSTATUS status = STATUS_CANCELLED);

}  // namespace streamtest
