/*
 * Drives one camera's capture pin step by step for the streaming tests and checks the read
 * requests that come back. SetUp builds the fake device, a camera on its bus and a clock; Open
 * adds the stream, and StartRunning takes it to RUN. Frames then enter through SendFrame, which
 * cuts them into transfers that each go through CompleteTransfer, while Submit supplies the
 * requests they fill. Open must succeed before the calls that use the stream, and Close lets
 * queued work finish before the pin goes away.
 */
#include "tests/driver/streaming_fixture.h"

#include <cstring>

#include "tests/support/raw_frames.h"

namespace streamtest {

size_t CountRunState(const std::vector<CameraCommand>& commands, UCHAR runState)
{
    size_t count = 0;
    for (const CameraCommand& command : commands) {
        count += command.RunState == runState ? 1 : 0;
    }
    return count;
}

std::vector<uint8_t> PatternFrame(uint32_t width, uint32_t height, uint32_t seed)
{
    // The width is widened before multiplying, so the product is not formed in 32 bits.
    std::vector<uint8_t> raw(size_t(width) * height);
    support::FillPattern(raw, seed);
    return raw;
}

void ManualStreamTest::SetUp()
{
    drivertest::DriverTest::SetUp();
    standin::UsbBusOptions options;
    options.inlineCompletion = true;
    usb_ = std::make_unique<drivertest::FakeCameraOnBus>(3, options);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    camera_ = drivertest::Camera::Create(usb_->bus.PhysicalDeviceObject(), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(camera_, nullptr);
    clock_ = std::make_unique<standin::MasterClock>();
}

void ManualStreamTest::TearDown()
{
    // The stream goes first because it runs on the camera and may hold the clock's raw pointer;
    // the bus goes last because the camera was created on it.
    Close();
    camera_.reset();
    clock_.reset();
    usb_.reset();
    drivertest::DriverTest::TearDown();
    // The stand-in joins a system thread that has ended only at its next
    // thread creation or reset; without this the process would end with the
    // last reader thread unjoined (a thread leak to ThreadSanitizer).
    standin::Reset(standin::ClockMode::Manual);
}

bool ManualStreamTest::Open(const KS_DATAFORMAT_VIDEOINFOHEADER& format, NTSTATUS* status)
{
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    stream_ = camera_->device->OpenStream(0, &format.DataFormat, &opened);
    if (status != nullptr) {
        *status = opened;
    }
    return stream_ != nullptr;
}

void ManualStreamTest::SetState(KSSTATE state)
{
    ASSERT_EQ(stream_->SetState(state), STATUS_SUCCESS);
}

void ManualStreamTest::StartRunning(bool withClock)
{
    if (withClock) {
        ASSERT_EQ(stream_->IndicateMasterClock(clock_.get()), STATUS_SUCCESS);
    }
    SetState(KSSTATE_PAUSE);
    ASSERT_TRUE(usb_->bus.WaitForPendingIn(kFrameEndpoint, kReadSlotCount));
    SetState(KSSTATE_RUN);
}

void ManualStreamTest::CompleteTransfer(const uint8_t* data, uint32_t length, USBD_STATUS status, size_t refill)
{
    // The reader thread posts its reads on its own, so there may be none to complete yet.
    ASSERT_TRUE(usb_->bus.WaitForPendingIn(kFrameEndpoint, 1));
    ASSERT_TRUE(usb_->bus.CompleteIn(kFrameEndpoint, data, length, status));
    // A refill of 0 skips this wait, for transfers after which no new reads are expected.
    if (refill > 0) {
        ASSERT_TRUE(usb_->bus.WaitForPendingIn(kFrameEndpoint, refill));
    }
}

void ManualStreamTest::SendFrame(const std::vector<uint8_t>& raw, uint32_t width, uint32_t height)
{
    support::FeedFrame({raw.data(), size_t(width) * height}, [this](const uint8_t* data, uint32_t length) {
        // A failed ASSERT in CompleteTransfer leaves only that function, so the result below
        // passes the failure on to FeedFrame as false.
        CompleteTransfer(data, length);
        return !HasFatalFailure();
    });
}

std::shared_ptr<standin::ReadRequest> ManualStreamTest::Submit(uint32_t bytes)
{
    return stream_->SubmitRead(bytes);
}

std::vector<CameraCommand> ManualStreamTest::CommandsSent()
{
    std::vector<CameraCommand> commands;
    for (const auto& [endpoint, block] : usb_->device.OutBlocks()) {
        // Blocks of another size are no CameraCommand and are skipped; the copy avoids reading a
        // command through a byte pointer.
        if (block.size() == sizeof(CameraCommand)) {
            CameraCommand command;
            std::memcpy(&command, block.data(), sizeof command);
            commands.push_back(command);
        }
    }
    return commands;
}

void ManualStreamTest::Close()
{
    if (stream_ == nullptr) {
        return;
    }
    // Work queued by the last frames runs first: under the manual clock
    // nothing else would run it.
    standin::RunWorkItems();
    stream_->SetState(KSSTATE_STOP);
    // Runs what is still queued after the stop, before the pin closes.
    standin::RunWorkItems();
    EXPECT_EQ(stream_->Close(), STATUS_SUCCESS);
    stream_.reset();
}

void ExpectDelivered(const standin::ReadRequest& request, ULONG frameSize)
{
    EXPECT_TRUE(request.completed);
    EXPECT_EQ(request.status, STATUS_SUCCESS);
    EXPECT_EQ(request.header.DataUsed, frameSize);
    EXPECT_EQ(request.header.Duration, kPeriod);
    EXPECT_EQ(request.header.PresentationTime.Numerator, 1u);
    EXPECT_EQ(request.header.PresentationTime.Denominator, 1u);
    EXPECT_EQ(request.frameInfo.dwFrameFlags, 0u);
}

void ExpectReturned(const standin::ReadRequest& request, NTSTATUS status)
{
    EXPECT_TRUE(request.completed);
    EXPECT_EQ(request.status, status);
    EXPECT_EQ(request.header.DataUsed, 0u);
}

}  // namespace streamtest
