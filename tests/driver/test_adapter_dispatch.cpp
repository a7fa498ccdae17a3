// Driver entry and the adapter routines: registration data, the status of
// every adapter request, cancel and timeout of capture requests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/adapter/adapter.h"
#include "driver/adapter/stream_descriptors.h"
#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

// The manual clock lets a test decide when request timeouts run out.
class AdapterDispatch : public DriverTest {
protected:
    AdapterDispatch() : DriverTest(standin::ClockMode::Manual) {}
    void SetUp() override
    {
        DriverTest::SetUp();
        camera_ = Camera::Create(bus_.PhysicalDeviceObject());
        ASSERT_NE(camera_, nullptr);
        ext_ = camera_->Ext();
    }
    void TearDown() override
    {
        stream_.reset();
        camera_.reset();
        DriverTest::TearDown();
    }

    std::vector<uint8_t> Snapshot() const
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(ext_);
        return std::vector<uint8_t>(bytes, bytes + sizeof(CameraExtension));
    }

    // Opens the pin at 640 x 480 and lets it accept capture requests without
    // starting a capture run: requests then simply wait in the ring.
    StreamContext* OpenAcceptingStream()
    {
        KS_DATAFORMAT_VIDEOINFOHEADER format{};
        format.DataFormat = StreamFormatRanges[3].DataRange;
        format.DataFormat.FormatSize = sizeof(format);
        format.VideoInfoHeader = StreamFormatRanges[3].VideoInfoHeader;
        NTSTATUS status;
        stream_ = camera_->device->OpenStream(0, &format.DataFormat, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        StreamContext* ctx = OpenStreamContext(ext_);
        if (ctx != nullptr) {
            ctx->StreamState = KSSTATE_RUN;
        }
        return ctx;
    }

    // Back to STOP by hand too, so closing the pin finds no run to end.
    void CloseStream(StreamContext* ctx)
    {
        ctx->StreamState = KSSTATE_STOP;
        EXPECT_EQ(stream_->Close(), STATUS_SUCCESS);
    }

    ScriptedBus bus_;
    std::unique_ptr<Camera> camera_;
    CameraExtension* ext_ = nullptr;
    std::unique_ptr<standin::Stream> stream_;
};

TEST_F(AdapterDispatch, RegistrationData)
{
    const HW_INITIALIZATION_DATA& r = standin::Registration();
    EXPECT_EQ(r.HwInitializationDataSize, sizeof(HW_INITIALIZATION_DATA));
    EXPECT_EQ(r.HwInterrupt, nullptr);
    EXPECT_EQ(r.HwReceivePacket, AdapterReceivePacket);
    EXPECT_EQ(r.HwCancelPacket, AdapterCancelPacket);
    EXPECT_EQ(r.HwRequestTimeoutHandler, AdapterTimeoutPacket);
    EXPECT_EQ(r.DeviceExtensionSize, sizeof(CameraExtension));
    EXPECT_EQ(r.PerRequestExtensionSize, 0u);
    EXPECT_EQ(r.PerStreamExtensionSize, 4u);
    EXPECT_EQ(r.FilterInstanceExtensionSize, 0u);
    EXPECT_EQ(r.BusMasterDMA, FALSE);
    EXPECT_EQ(r.Dma24BitAddresses, FALSE);
    EXPECT_EQ(r.BufferAlignment, 3u);
    EXPECT_EQ(r.TurnOffSynchronization, TRUE);
    EXPECT_EQ(r.DmaBufferSize, 0u);
    EXPECT_EQ(r.NumNameExtensions, 0u);
    EXPECT_EQ(r.NameExtensionArray, nullptr);
}

// Requests that do nothing complete with their status and leave every byte
// of the camera's record as it was.
TEST_F(AdapterDispatch, RequestsThatChangeNothing)
{
    HW_STREAM_OBJECT stream0{};
    stream0.StreamNumber = 0;
    HW_STREAM_OBJECT stream1{};
    stream1.StreamNumber = 1;
    PORT_CONFIGURATION_INFORMATION config{};
    config.PhysicalDeviceObject = bus_.PhysicalDeviceObject();

    struct Case {
        SRB_COMMAND command;
        PVOID data;
        PHW_STREAM_OBJECT stream;
        NTSTATUS status;
    };
    const Case cases[] = {
        {SRB_OPEN_DEVICE_INSTANCE, nullptr, nullptr, STATUS_NOT_IMPLEMENTED},
        {SRB_CLOSE_DEVICE_INSTANCE, nullptr, nullptr, STATUS_NOT_IMPLEMENTED},
        {SRB_CHANGE_POWER_STATE, nullptr, nullptr, STATUS_NOT_IMPLEMENTED},
        {SRB_UNKNOWN_DEVICE_COMMAND, nullptr, nullptr, STATUS_NOT_IMPLEMENTED},
        {SRB_PAGING_OUT_DRIVER, nullptr, nullptr, STATUS_NOT_IMPLEMENTED},
        {SRB_SURPRISE_REMOVAL, nullptr, nullptr, STATUS_NOT_IMPLEMENTED},
        {SRB_READ_DATA, nullptr, nullptr, STATUS_NOT_IMPLEMENTED},  // a stream code sent to the adapter
        {SRB_COMMAND(0x1FF), nullptr, nullptr, STATUS_NOT_IMPLEMENTED},
        {SRB_INITIALIZATION_COMPLETE, nullptr, nullptr, STATUS_SUCCESS},
        {SRB_CLOSE_STREAM, nullptr, nullptr, STATUS_SUCCESS},   // no stream object
        {SRB_CLOSE_STREAM, nullptr, &stream0, STATUS_SUCCESS},  // no stream open
        {SRB_CLOSE_STREAM, nullptr, &stream1, STATUS_SUCCESS},  // no such stream
        // Initialised already: this camera holds the pipeline buffers.
        {SRB_INITIALIZE_DEVICE, &config, nullptr, STATUS_DEVICE_BUSY},
    };
    const std::vector<uint8_t> before = Snapshot();
    for (const Case& c : cases) {
        EXPECT_EQ(camera_->device->SendAdapterRequest(c.command, c.data, nullptr, c.stream), c.status)
            << "command 0x" << std::hex << c.command;
        EXPECT_TRUE(Snapshot() == before) << "command 0x" << std::hex << c.command << " changed the record";
    }
    EXPECT_EQ(standin::Ledger().outstanding, 0u);
}

TEST_F(AdapterDispatch, CloseStreamFreesTheContextAndClearsTheEntry)
{
    StreamContext* ctx = OpenAcceptingStream();
    ASSERT_NE(ctx, nullptr);
    CloseStream(ctx);
    EXPECT_EQ(ext_->StreamContexts[0], nullptr);
    // Reopening works: the entry is free again.
    ASSERT_NE(OpenAcceptingStream(), nullptr);
    CloseStream(OpenStreamContext(ext_));
}

// A waiting request is cancelled in place: its entry is emptied, the ring's
// indices stay, the other requests keep waiting.
TEST_F(AdapterDispatch, CancelOfAWaitingRequest)
{
    StreamContext* ctx = OpenAcceptingStream();
    ASSERT_NE(ctx, nullptr);
    const uint32_t bytes = 640 * 480 * 3;
    auto first = stream_->SubmitRead(bytes, 0);
    auto second = stream_->SubmitRead(bytes, 0);
    auto third = stream_->SubmitRead(bytes, 0);
    ASSERT_EQ(ctx->WaitingWrite, 3u);
    ASSERT_NE(ctx->WaitingRequests[1], nullptr);
    ctx->WaitingRequests[1]->CommandData.DataBufferArray->DataUsed = 777;

    stream_->Cancel(second);
    EXPECT_TRUE(second->completed);
    EXPECT_EQ(second->status, STATUS_CANCELLED);
    EXPECT_EQ(second->header.DataUsed, 0u);
    EXPECT_EQ(ctx->WaitingRequests[1], nullptr);
    EXPECT_NE(ctx->WaitingRequests[0], nullptr);
    EXPECT_NE(ctx->WaitingRequests[2], nullptr);
    EXPECT_EQ(ctx->WaitingRead, 0u);
    EXPECT_EQ(ctx->WaitingWrite, 3u);
    EXPECT_FALSE(first->completed);
    EXPECT_FALSE(third->completed);

    // A request the frame path has taken is left to it.
    PHW_STREAM_REQUEST_BLOCK taken = ctx->WaitingRequests[2];
    ctx->WaitingRequests[2] = nullptr;
    stream_->Cancel(third);
    EXPECT_FALSE(third->completed);
    CompleteStreamRequest(taken, STATUS_SUCCESS);
    EXPECT_TRUE(third->completed);
    EXPECT_EQ(third->status, STATUS_SUCCESS);

    // Closing returns the one still waiting.
    CloseStream(ctx);
    EXPECT_TRUE(first->completed);
    EXPECT_EQ(first->status, STATUS_CANCELLED);
}

// The cancel routine is the stream class's for every request it times out,
// the adapter's too: one without a stream object is not the driver's to end.
TEST_F(AdapterDispatch, CancelOfAnAdapterRequestLeavesItAlone)
{
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.Command = SRB_GET_DEVICE_PROPERTY;
    srb.Status = STATUS_PENDING;
    srb.HwDeviceExtension = ext_;
    const std::vector<uint8_t> before = Snapshot();
    AdapterCancelPacket(&srb);
    EXPECT_EQ(srb.Status, STATUS_PENDING);
    EXPECT_TRUE(Snapshot() == before);
}

// A timeout never fails a request: its counter starts over and it waits on.
TEST_F(AdapterDispatch, TimeoutRestoresTheCounter)
{
    StreamContext* ctx = OpenAcceptingStream();
    ASSERT_NE(ctx, nullptr);
    auto request = stream_->SubmitRead(640 * 480 * 3, 2);
    PHW_STREAM_REQUEST_BLOCK srb = ctx->WaitingRequests[0];
    ASSERT_NE(srb, nullptr);

    standin::AdvanceClock(10'000'000);
    EXPECT_EQ(srb->TimeoutCounter, 1u);
    standin::AdvanceClock(10'000'000);  // runs out: the driver is asked
    EXPECT_EQ(srb->TimeoutCounter, 2u);
    standin::AdvanceClock(5 * 10'000'000);
    EXPECT_FALSE(request->completed);
    EXPECT_EQ(ctx->WaitingRequests[0], srb);

    CloseStream(ctx);
    EXPECT_EQ(request->status, STATUS_CANCELLED);
}

TEST(AdapterTimeout, CounterIsSetBackAndNothingElseChanges)
{
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.Command = SRB_READ_DATA;
    srb.Status = STATUS_PENDING;
    srb.TimeoutCounter = 0;
    srb.TimeoutOriginal = 15;
    AdapterTimeoutPacket(&srb);
    EXPECT_EQ(srb.TimeoutCounter, 15u);
    EXPECT_EQ(srb.TimeoutOriginal, 15u);
    EXPECT_EQ(srb.Status, STATUS_PENDING);
    EXPECT_EQ(srb.Command, SRB_READ_DATA);
}

}  // namespace
}  // namespace drivertest
