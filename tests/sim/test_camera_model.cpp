#include "sim/camera_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/standin.h"
#include "tests/sim/usb_test_host.h"
#include "tests/support/eventually.h"
#include "tests/support/verified_test.h"

namespace sim {
namespace {

using sim_test::CompletedRead;
using sim_test::UsbTestHost;

// The fields of a command block, laid out by BlockBytes at their wire offsets.
struct Command {
    // The defaults form a block the camera accepts, one that starts full-size streaming, so a test
    // changes only the fields it is about. A block with 43 here instead of 44 is stalled.
    uint16_t headerWord = 44;
    uint8_t opcode = 14;
    uint32_t height = 1024, width = 1280, offsetX = 0, offsetY = 0, exposal = 100;
    std::array<uint8_t, 3> gain{25, 25, 25};
    uint8_t control = 1, runState = kRunStateStreaming, cameraParam1 = 1, cameraParam2 = 1;
    uint32_t cameraParam3 = 0;

    // Builds the block by hand, byte by byte, so the tests don't depend on struct padding or on
    // the camera's own parsing. Bytes 3, 8 to 15 and 43 are not written and stay zero.
    std::array<uint8_t, 48> Bytes() const
    {
        std::array<uint8_t, 48> b{};
        // Stores 32-bit values low byte first: 0x04030201 becomes 1, 2, 3, 4. The opcode 4 test
        // relies on this to place sixteen known bytes at offsets 16 to 31.
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
        };
        b[0] = uint8_t(headerWord);
        b[1] = uint8_t(headerWord >> 8);
        b[2] = opcode;
        put32(4, 1);
        put32(16, height);
        put32(20, width);
        put32(24, offsetX);
        put32(28, offsetY);
        put32(32, exposal);
        b[36] = gain[0];
        b[37] = gain[1];
        b[38] = gain[2];
        b[39] = control;
        b[40] = runState;
        b[41] = cameraParam1;
        b[42] = cameraParam2;
        put32(44, cameraParam3);
        return b;
    }
};

// The size is not checked here, so tests can also use it to build blocks with sizes the camera
// must refuse.
Command Start(uint32_t width = 1280, uint32_t height = 1024)
{
    Command c;
    c.width = width;
    c.height = height;
    return c;
}

// Only the run state differs from a default block, so as a settings block it also carries 1280 x
// 1024 and the default gains and exposal.
Command Stop()
{
    Command c;
    c.runState = kRunStateStopped;
    return c;
}

// A camera on an inline-completing bus under the manual clock, configured by
// a test host that keeps reads queued on the frame pipe.
class CameraTest : public VerifiedTest {
protected:
    // The clock mode is a parameter so that the real-clock fixture below can reuse everything
    // else.
    explicit CameraTest(standin::ClockMode mode = standin::ClockMode::Manual) : VerifiedTest(mode) {}

    // Must be called before Camera, Send or host are used. The default suits the manual clock:
    // with inline completion, a read is completed within the EmitFrame call that fills it, so
    // TakeCompleted can follow directly.
    void Make(CameraOptions options = {}, bool inlineCompletion = true)
    {
        standin::UsbBusOptions bus;
        bus.inlineCompletion = inlineCompletion;
        bus.pendFraction = 0;
        // The rig comes first because the host is built on its bus. Calling Make again while a
        // host is alive would replace the bus underneath it, so tests that loop reset host and
        // then rig before the next round.
        rig = std::make_unique<CameraOnBus>(std::move(options), bus);
        host = std::make_unique<UsbTestHost>(rig->bus);
        pipes = host->Configure();
    }
    void TearDown() override
    {
        // Detaching comes before the host is destroyed, since reads still queued are completed
        // during teardown and the host has to be there to receive them. The check covers tests
        // that have already reset the rig or never made one.
        if (rig) rig->camera.Detach();
        host.reset();
        rig.reset();
        VerifiedTest::TearDown();
    }
    CameraModel& Camera() { return rig->camera; }
    // The array returned by Bytes is a temporary that lives until the end of this statement, so
    // the pointer is valid for the call but must not be kept.
    USBD_STATUS Send(const Command& c) { return host->Command(c.Bytes().data()); }

    // The lengths of the completed reads, and their bytes joined.
    static std::vector<uint32_t> Lengths(const std::vector<CompletedRead>& reads)
    {
        std::vector<uint32_t> lengths;
        for (const auto& r : reads) lengths.push_back(uint32_t(r.data.size()));
        return lengths;
    }
    static std::vector<uint8_t> Joined(const std::vector<CompletedRead>& reads)
    {
        std::vector<uint8_t> bytes;
        for (const auto& r : reads) bytes.insert(bytes.end(), r.data.begin(), r.data.end());
        return bytes;
    }

    // Declared before host, so that implicit destruction, which runs in reverse order, also drops
    // the host before the bus it uses.
    std::unique_ptr<CameraOnBus> rig;
    std::unique_ptr<UsbTestHost> host;
    std::vector<USBD_PIPE_INFORMATION> pipes;
};

TEST_F(CameraTest, InterfaceHasItsEndpointsInOrder)
{
    for (int endpoints : {2, 3}) {
        CameraOptions options;
        options.endpoints = endpoints;
        Make(options);
        const std::vector<uint8_t> device = host->Descriptor(USB_DEVICE_DESCRIPTOR_TYPE, 18);
        ASSERT_EQ(device.size(), 18u);
        EXPECT_EQ(device[0], 18);
        EXPECT_EQ(device[1], USB_DEVICE_DESCRIPTOR_TYPE);
        EXPECT_EQ(device[17], 1) << "one configuration";

        const std::vector<uint8_t> config = host->Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 255);
        // A configuration descriptor of 9 bytes, an interface descriptor of 9 and 7 for each
        // endpoint: 32 bytes with two endpoints, 39 with three. The request asks for 255, so the
        // reply must end at its real length.
        ASSERT_EQ(config.size(), size_t(18 + 7 * endpoints));
        EXPECT_EQ(config[2] | config[3] << 8, 18 + 7 * endpoints) << "wTotalLength covers the whole descriptor";
        EXPECT_EQ(config[4], 1) << "one interface";
        EXPECT_EQ(config[9 + 4], endpoints) << "bNumEndpoints";

        // The high bit marks an IN endpoint: 0x01 goes to the camera, 0x82 and 0x83 come from it.
        // With two endpoints the last one is absent and the order of the others stays.
        const uint8_t addresses[3] = {0x01, 0x82, 0x83};
        ASSERT_EQ(pipes.size(), size_t(endpoints));
        for (int i = 0; i < endpoints; ++i) {
            EXPECT_EQ(pipes[i].EndpointAddress, addresses[i]) << "pipe " << i;
            EXPECT_EQ(pipes[i].PipeType, UsbdPipeTypeBulk) << "pipe " << i;
            EXPECT_EQ(pipes[i].MaximumPacketSize, 512) << "pipe " << i;
        }
        // The host goes first because it refers to the rig's bus; the next round's Make then
        // starts from nothing.
        host.reset();
        rig.reset();
    }
}

TEST_F(CameraTest, SettingsBlockAppliesEveryField)
{
    Make();
    Command c;
    c.height = 480;
    c.width = 640;
    // Four different bytes show any mix-up of byte order. The value also lies far outside the
    // sensor and is still stored unchanged: the size limits apply to width and height, not to this
    // offset.
    c.offsetX = 0x01020304;
    c.offsetY = 32;
    c.exposal = 4000;
    c.gain = {30, 31, 32};
    c.control = 0x81;
    c.runState = kRunStateStopped;
    c.cameraParam1 = 7;
    c.cameraParam2 = 9;
    c.cameraParam3 = 0xA1B2C3D4;
    ASSERT_EQ(Send(c), USBD_STATUS_SUCCESS);

    const CameraSettings s = Camera().Settings();
    EXPECT_EQ(s.frame.height, 480u);
    EXPECT_EQ(s.frame.width, 640u);
    EXPECT_EQ(s.frame.offsetX, 0x01020304u);
    EXPECT_EQ(s.frame.offsetY, 32u);
    EXPECT_EQ(s.frame.exposal, 4000u);
    EXPECT_EQ(s.frame.gain, (std::array<uint8_t, 3>{30, 31, 32}));
    EXPECT_EQ(s.frame.control, 0x81);
    EXPECT_EQ(s.runState, kRunStateStopped);
    EXPECT_EQ(s.cameraParam1, 7);
    EXPECT_EQ(s.cameraParam2, 9);
    EXPECT_EQ(s.cameraParam3, 0xA1B2C3D4u);
    const CameraCounters n = Camera().Counters();
    EXPECT_EQ(n.commandsReceived, 1u);
    EXPECT_EQ(n.commandsApplied, 1u);
    // The raw block is kept as received, so it must match all 48 bytes, including those that map
    // to no setting.
    EXPECT_EQ(n.lastCommand, c.Bytes());
}

TEST_F(CameraTest, MalformedBlocksAreRefusedAndChangeNothing)
{
    Make();
    // The first 48 bytes are a valid block, so the three length cases can fail only because of
    // their length, not their content.
    std::array<uint8_t, 64> big{};
    const Command good = Start(640, 480);
    std::memcpy(big.data(), good.Bytes().data(), 48);
    Command badHeader = Start(640, 480);
    badHeader.headerWord = 43;
    const std::array<uint8_t, 48> badHeaderBytes = badHeader.Bytes();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"47 bytes", std::vector<uint8_t>(big.begin(), big.begin() + 47)},
        {"49 bytes", std::vector<uint8_t>(big.begin(), big.begin() + 49)},
        {"64 bytes", std::vector<uint8_t>(big.begin(), big.end())},
        {"header 43", std::vector<uint8_t>(badHeaderBytes.begin(), badHeaderBytes.end())},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host->Command(c.bytes.data(), uint32_t(c.bytes.size())), USBD_STATUS_STALL_PID) << c.what;
        // The blocks ask for 640 x 480 and streaming. Finding the power-up width and a stopped
        // camera shows that nothing was applied before the refusal.
        EXPECT_EQ(Camera().Settings().frame.width, 1280u) << c.what;
        EXPECT_EQ(Camera().Settings().runState, kRunStateStopped) << c.what;
    }
    const CameraCounters n = Camera().Counters();
    EXPECT_EQ(n.commandsReceived, 4u);
    EXPECT_EQ(n.commandsRefused, 4u);
    EXPECT_EQ(n.commandsApplied, 0u);
    // A refused block is counted as received but does not become the last command, which still has
    // its initial zeros.
    EXPECT_EQ(n.lastCommand, (std::array<uint8_t, 48>{}));
}

TEST_F(CameraTest, FrameSizeOutsideTheSensorKeepsThePreviousSize)
{
    Make();
    ASSERT_EQ(Send(Start(800, 600)), USBD_STATUS_SUCCESS);
    struct Case {
        uint32_t width, height;
        bool taken;
    };
    const Case cases[] = {
        {0, 600, false}, {800, 0, false},    {1281, 1024, false}, {1280, 1025, false}, {0xFFFFFFFF, 0xFFFFFFFF, false},
        {1, 1, true},    {1280, 1024, true}, {99, 77, true}};
    // The size the camera should hold now. It moves only with an accepted case, so each refused
    // one is checked against the last good size, not against a fixed one.
    uint32_t width = 800, height = 600;
    uint64_t refused = 0;
    for (const Case& c : cases) {
        Command cmd = Start(c.width, c.height);
        // Gives the block an exposal other than the 100 sent first, for example 123 + 81 = 204 for
        // width 1281, so the check below proves that a block with a bad size still delivers its
        // other fields.
        cmd.exposal = 123 + c.width % 100;
        ASSERT_EQ(Send(cmd), USBD_STATUS_SUCCESS);
        if (c.taken) {
            width = c.width;
            height = c.height;
        } else {
            ++refused;
        }
        const CameraSettings s = Camera().Settings();
        EXPECT_EQ(s.frame.width, width) << c.width << "x" << c.height;
        EXPECT_EQ(s.frame.height, height) << c.width << "x" << c.height;
        EXPECT_EQ(s.frame.exposal, cmd.exposal) << "the rest of the block applies";
    }
    // Five of the eight cases are refused: a zero in either dimension, one past either limit, and
    // the largest 32-bit values. Each counts once, even when both dimensions are bad.
    EXPECT_EQ(Camera().Counters().geometryRefused, refused);
}

TEST_F(CameraTest, CameraDataIsStoredByOpcode4AndAnsweredByOpcode3)
{
    Make();
    EXPECT_EQ(host->ReadStatus(), (std::array<uint8_t, 64>{})) << "zeros before any request";

    Command store = Stop();
    store.opcode = 4;
    // With opcode 4 the four size and offset fields carry data instead, filling block bytes 16 to
    // 31 with 1 to 16 in order.
    store.height = 0x04030201;
    store.width = 0x08070605;
    store.offsetX = 0x0C0B0A09;
    store.offsetY = 0x100F0E0D;
    ASSERT_EQ(Send(store), USBD_STATUS_SUCCESS);
    const std::array<uint8_t, 16> data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(Camera().CameraData(), data);
    EXPECT_EQ(Camera().Settings().frame.width, 1280u) << "opcode 4 applies no settings";
    // The counter settles it: 0x08070605 is wider than the sensor, so the width would have stayed
    // 1280 even if the block had been applied as settings.
    EXPECT_EQ(Camera().Counters().commandsApplied, 0u);
    EXPECT_EQ(host->ReadStatus(), (std::array<uint8_t, 64>{})) << "opcode 4 prepares no answer";

    Command fetch = Stop();
    fetch.opcode = 3;
    ASSERT_EQ(Send(fetch), USBD_STATUS_SUCCESS);
    std::array<uint8_t, 64> expected{};
    // The sixteen stored bytes start at offset 4 of the 64-byte answer; the rest stays zero.
    std::copy(data.begin(), data.end(), expected.begin() + 4);
    EXPECT_EQ(host->ReadStatus(), expected);
    EXPECT_EQ(host->ReadStatus(), expected) << "every read gets the current block";
    // One read before any request, one after opcode 4 and two after opcode 3. A read counts even
    // when the answer is all zeros.
    EXPECT_EQ(Camera().Counters().statusReads, 4u);
}

TEST_F(CameraTest, Opcode5AnswersTheAppliedCameraParam3)
{
    Make();
    Command set = Stop();
    set.cameraParam3 = 0xDEADBEEF;
    ASSERT_EQ(Send(set), USBD_STATUS_SUCCESS);

    Command ask = Stop();
    ask.opcode = 5;
    ask.cameraParam3 = 0x11111111;  // carried, not applied
    ASSERT_EQ(Send(ask), USBD_STATUS_SUCCESS);
    std::array<uint8_t, 64> expected{};
    // The answer holds the value low byte first from offset 4, the same place where opcode 3 puts
    // its data. It is the value applied by the earlier settings block, not the 0x11111111 in the
    // request.
    expected[4] = 0xEF;
    expected[5] = 0xBE;
    expected[6] = 0xAD;
    expected[7] = 0xDE;
    EXPECT_EQ(host->ReadStatus(), expected);
    EXPECT_EQ(Camera().Settings().cameraParam3, 0xDEADBEEFu);
}

TEST_F(CameraTest, RunStateStartsAndStopsTheStream)
{
    Make();
    // Enough for the whole test: a 640 x 480 frame is one transfer, and five of the steps send a
    // frame.
    host->QueueReads(10);
    EXPECT_FALSE(Camera().EmitFrame()) << "stopped at power-up";

    struct Step {
        uint8_t opcode, runState;
        bool streaming;
    };
    // Only opcode 14 changes the run state. A run state of 0 leaves it as it was, tried once while
    // streaming and once while stopped, and opcodes 3 and 5 ignore the field whichever way it
    // points.
    const Step steps[] = {
        {14, kRunStateStreaming, true}, {14, 0, true},  {3, kRunStateStopped, true},    {14, kRunStateStreaming, true},
        {14, kRunStateStopped, false},  {14, 0, false}, {5, kRunStateStreaming, false}, {14, kRunStateStreaming, true},
    };
    for (const Step& step : steps) {
        Command c = Start(640, 480);
        c.opcode = step.opcode;
        c.runState = step.runState;
        ASSERT_EQ(Send(c), USBD_STATUS_SUCCESS);
        EXPECT_EQ(Camera().Settings().runState, step.streaming ? kRunStateStreaming : kRunStateStopped)
            << "opcode " << int(step.opcode) << " RunState " << int(step.runState);
        EXPECT_EQ(Camera().EmitFrame(), step.streaming);
    }
    // The frame numbers count on through blocks that keep streaming and
    // restart at a new start.
    EXPECT_EQ(Camera().NextFrameNumber(), 1u);
    EXPECT_EQ(Camera().Counters().framesSent, 5u);
}

// Gives a braced list a type, since EXPECT_EQ cannot deduce one from bare braces.
std::vector<uint32_t> Pattern(std::initializer_list<uint32_t> lengths)
{
    return lengths;
}

TEST_F(CameraTest, FramesGoOutInTheTransferPatternOfTheirSize)
{
    struct Case {
        uint32_t width, height;
        std::vector<uint32_t> lengths;
    };
    // A frame of width x height bytes is cut into transfers of 524288, and a shorter one ends it:
    // 1280 x 1024 is 1310720 = 2 x 524288 + 262144. When the size divides evenly, as 1024 x 512
    // does, a transfer of 0 bytes marks the end.
    const Case cases[] = {
        {1280, 1024, Pattern({524288, 524288, 262144})},
        {1024, 768, Pattern({524288, 262144})},
        {800, 600, Pattern({480000})},
        {640, 480, Pattern({307200})},
        {1024, 512, Pattern({524288, 0})},
        {1, 1, Pattern({1})},
    };
    Make();
    host->QueueReads(40);
    for (const Case& c : cases) {
        EXPECT_EQ(CameraModel::TransferPattern(c.width, c.height), c.lengths);
        ASSERT_EQ(Send(Start(c.width, c.height)), USBD_STATUS_SUCCESS);
        // Read before EmitFrame, which moves the number on. The sizes change without a stop in
        // between, so the numbers keep counting across the cases.
        const uint64_t frame = Camera().NextFrameNumber();
        ASSERT_TRUE(Camera().EmitFrame());
        const std::vector<CompletedRead> reads = host->TakeCompleted();
        EXPECT_EQ(Lengths(reads), c.lengths) << c.width << "x" << c.height;
        for (const auto& r : reads) EXPECT_EQ(r.usbd, USBD_STATUS_SUCCESS);
        EXPECT_EQ(Joined(reads), Camera().RenderFrame(frame)) << c.width << "x" << c.height;
    }
    const CameraCounters n = Camera().Counters();
    EXPECT_EQ(n.framesSent, std::size(cases));
    // The sum of the patterns above: 3 + 2 + 1 + 1 + 2 + 1. The empty transfer counts like any
    // other.
    EXPECT_EQ(n.transfersSent, 10u);
    EXPECT_EQ(n.transfersStarved, 0u);
}

TEST_F(CameraTest, TransfersFindingNoPendingReadAreLost)
{
    Make();
    ASSERT_EQ(Send(Start(1280, 1024)), USBD_STATUS_SUCCESS);
    host->QueueReads(1);
    // True means that a frame was begun, not that it arrived: two of its three transfers find no
    // read here.
    ASSERT_TRUE(Camera().EmitFrame());
    const std::vector<CompletedRead> first = host->TakeCompleted();
    EXPECT_EQ(Lengths(first), Pattern({524288}));
    CameraCounters n = Camera().Counters();
    EXPECT_EQ(n.transfersSent, 1u);
    EXPECT_EQ(n.transfersStarved, 2u);
    EXPECT_EQ(n.framesStarted, 1u);
    EXPECT_EQ(n.framesSent, 0u);

    ASSERT_TRUE(Camera().EmitFrame());  // nothing pending at all
    host->QueueReads(3);
    ASSERT_TRUE(Camera().EmitFrame());
    // Frame 2, because the two starved frames used up numbers 0 and 1. The new reads get a frame
    // from its first byte, not the remainder of an earlier one.
    EXPECT_EQ(Joined(host->TakeCompleted()), Camera().RenderFrame(2));
    n = Camera().Counters();
    // Two from the first frame and all three from the second.
    EXPECT_EQ(n.transfersStarved, 5u);
    EXPECT_EQ(n.framesSent, 1u);
}

TEST_F(CameraTest, FramesFollowTheirDeadlinesAndSkipMissedOnes)
{
    CameraOptions options;
    options.framesPerSecond = 40;
    Make(options);
    host->QueueReads(20);
    const int64_t period = Camera().FramePeriod();
    // The clock counts units of 100 ns, so 40 frames a second are 10,000,000 / 40 = 250,000 apart.
    EXPECT_EQ(period, 250000);
    // Moves the start off a multiple of the period, so the steps pass only if deadlines are
    // counted from the start block and not from clock zero.
    standin::AdvanceClock(12345);
    ASSERT_EQ(Send(Start(640, 480)), USBD_STATUS_SUCCESS);

    struct Step {
        int64_t advance;  // before the step
        bool sent;
        uint64_t frame;    // rendered, when sent
        uint64_t skipped;  // in total
    };
    // In periods since the start, the steps fall at 0, 0, 0.5, 1, 4.5, 5, just under 6, and 6. At
    // 4.5 the camera sends frame 4 and counts 2 and 3 as skipped. Being half a period late does
    // not shift the schedule: frame 5 is still due at 5.
    const Step steps[] = {
        {0, true, 0, 0},
        {0, false, 0, 0},
        {period / 2, false, 0, 0},
        {period / 2, true, 1, 0},
        {period * 7 / 2, true, 4, 2},
        {period / 2, true, 5, 2},
        {period - 1, false, 5, 2},
        {1, true, 6, 2},
    };
    for (const Step& step : steps) {
        standin::AdvanceClock(step.advance);
        EXPECT_EQ(Camera().EmitDueFrame(), step.sent) << "at " << standin::Now();
        const std::vector<CompletedRead> reads = host->TakeCompleted();
        if (step.sent) {
            ASSERT_EQ(reads.size(), 1u);
            EXPECT_EQ(reads[0].data, Camera().RenderFrame(step.frame)) << "frame " << step.frame;
        } else {
            EXPECT_TRUE(reads.empty());
        }
        EXPECT_EQ(Camera().Counters().framesSkipped, step.skipped);
    }
}

TEST_F(CameraTest, PortResetOrStopDuringAFrameCutsItOffAndTheNextStartsClean)
{
    Make();
    ASSERT_EQ(Send(Start(1280, 1024)), USBD_STATUS_SUCCESS);
    host->QueueReads(20);
    // The bus calls back into the camera while its first transfer completes.
    int calls = 0;
    // Runs inside EmitFrame, because the bus completes reads inline, so the reset arrives between
    // two transfers of the same frame.
    host->onCompletion = [&](const CompletedRead&) {
        if (calls++ == 0) Camera().PortReset();
    };
    ASSERT_TRUE(Camera().EmitFrame());
    EXPECT_EQ(Lengths(host->TakeCompleted()), Pattern({524288}));
    host->onCompletion = nullptr;
    ASSERT_TRUE(Camera().EmitFrame());
    // The cut-off frame keeps number 0, the stream survives the reset, and the next frame is
    // number 1, complete from its first byte.
    EXPECT_EQ(Joined(host->TakeCompleted()), Camera().RenderFrame(1));

    calls = 0;
    host->onCompletion = [&](const CompletedRead&) {
        // Calls the camera directly instead of going through the host, since this already runs
        // inside a completion. The stop comes with the second transfer, so the third is never
        // sent.
        if (calls++ == 1) Camera().BulkOut(kCommandEndpoint, Stop().Bytes().data(), 48);
    };
    ASSERT_TRUE(Camera().EmitFrame());
    host->onCompletion = nullptr;  // it refers to this frame's locals; teardown completes reads too
    EXPECT_EQ(Lengths(host->TakeCompleted()), Pattern({524288, 524288}));
    const CameraCounters n = Camera().Counters();
    EXPECT_EQ(n.framesAbandoned, 2u);
    EXPECT_EQ(n.framesSent, 1u);
    EXPECT_EQ(n.portResets, 1u);
}

// A scene set while a frame is being sent leaves that frame whole, as it
// began; the next frame begun shows the new scene.
TEST_F(CameraTest, ASceneSetMidFrameShowsFromTheNextFrame)
{
    Make();
    ASSERT_EQ(Send(Start(1280, 1024)), USBD_STATUS_SUCCESS);
    host->QueueReads(20);
    const FrameSettings full;  // the block Start sends
    auto rendered = [&](const Scene& scene, uint64_t frameNumber) {
        std::vector<uint8_t> out(size_t(full.width) * full.height);
        // Renders outside the camera with the same default sensor options and seed that Make gives
        // it, so equal bytes mean the same scene and frame number.
        RawRenderer(scene, SensorOptions{}, CameraOptions{}.seed).Render(full, frameNumber, out.data());
        return out;
    };
    const Scene chart = ChartScene(), flat = FlatScene();
    int calls = 0;
    host->onCompletion = [&](const CompletedRead&) {
        if (calls++ == 0) Camera().SetScene(flat);  // after the first of three transfers
    };
    ASSERT_TRUE(Camera().EmitFrame());
    host->onCompletion = nullptr;
    EXPECT_EQ(Joined(host->TakeCompleted()), rendered(chart, 0)) << "the frame in progress is all chart";
    ASSERT_TRUE(Camera().EmitFrame());
    EXPECT_EQ(Joined(host->TakeCompleted()), rendered(flat, 1)) << "the next frame is all flat";
    // RenderFrame follows the scene change too, so later comparisons against it use the scene now
    // set.
    EXPECT_EQ(Camera().RenderFrame(2), rendered(flat, 2));
    EXPECT_EQ(Camera().Counters().framesSent, 2u);
}

// A port reset waits for the frame it cut off, not for a gap between frames:
// a camera that is behind begins the next frame at once, before the reset's
// thread wakes.
TEST_F(CameraTest, PortResetReturnsWhileTheNextFrameIsSent)
{
    Make();
    ASSERT_EQ(Send(Start(1280, 1024)), USBD_STATUS_SUCCESS);
    host->QueueReads(20);
    std::mutex mutex;
    std::condition_variable changed;
    bool resetReturned = false, returnedDuringNextFrame = false;
    std::thread resetter;
    int calls = 0;
    host->onCompletion = [&](const CompletedRead&) {
        // Calls are counted across both frames. As the first frame is cut off after one transfer,
        // call 1 is the first transfer of the second frame.
        const int call = calls++;
        if (call == 0) {
            // The reset needs its own thread because it waits for the frame in progress, and that
            // frame cannot end until this callback returns.
            resetter = std::thread([&] {
                Camera().PortReset();
                std::lock_guard lock(mutex);
                resetReturned = true;
                changed.notify_all();
            });
            // Holds the first transfer until the reset has registered. Returning earlier could let
            // the frame run on to its second transfer, and call 1 would then belong to the wrong
            // frame.
            ASSERT_TRUE(support::Eventually([&] { return Camera().Counters().portResets == 1; }));
        } else if (call == 1) {
            std::unique_lock lock(mutex);
            // Keeps the second frame in progress while waiting. A reset that waited for an idle
            // camera could not return in this time, so the wait would run out after 20 seconds and
            // leave the flag false.
            returnedDuringNextFrame = changed.wait_for(lock, std::chrono::seconds(20), [&] { return resetReturned; });
        }
    };
    ASSERT_TRUE(Camera().EmitFrame());  // cut off after its first transfer
    ASSERT_TRUE(Camera().EmitFrame());  // its first transfer waits for the reset to return
    // Cleared before the locals it captures go out of scope, as teardown may still complete reads.
    host->onCompletion = nullptr;
    resetter.join();
    EXPECT_TRUE(returnedDuringNextFrame);
    EXPECT_EQ(Camera().Counters().framesAbandoned, 1u);
}

// Drives frames of 1024 x 512 (one full transfer, then a final one of 0
// bytes) through one fault at a time.
TEST_F(CameraTest, FaultsHitTheirShareOfTheTransfersTheyApplyTo)
{
    constexpr int kFrames = 40;
    constexpr double kRate = 0.3;
    struct Case {
        FaultKind kind;
        bool onFull, onFinal;
    };
    const Case cases[] = {
        {FaultKind::InvalidParameter, true, true},
        {FaultKind::Babble, true, true},
        {FaultKind::Xact, true, true},
        {FaultKind::Other, true, true},
        {FaultKind::Short, true, false},
        {FaultKind::WrongLength, false, true},
        {FaultKind::Lost, true, true},
    };
    for (const Case& c : cases) {
        CameraOptions options;
        options.seed = 99;
        options.scene = std::make_shared<Scene>(FlatScene());
        options.faults = {{c.kind, kRate}};
        Make(options);
        ASSERT_EQ(Send(Start(1024, 512)), USBD_STATUS_SUCCESS);
        // One read for each transfer, two per frame, so none is starved and a missing completion
        // can only be a lost transfer.
        host->QueueReads(2 * kFrames);
        for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(Camera().EmitFrame());
        const std::vector<CompletedRead> reads = host->TakeCompleted();
        const CameraCounters n = Camera().Counters();
        const uint64_t injected = n.faultsInjected[size_t(c.kind)];
        const int eligible = kFrames * (int(c.onFull) + int(c.onFinal));
        // The standard deviation of a binomial count. With both transfers eligible, 80 x 0.3 gives
        // 24 with a sigma of about 4.1, so the count may be up to 16 away; with one, it is 12 give
        // or take 11.6.
        const double sigma = std::sqrt(eligible * kRate * (1 - kRate));
        EXPECT_NEAR(double(injected), eligible * kRate, 4 * sigma) << FaultName(c.kind);
        // A frame is sent intact only when neither of its transfers was hit.
        const uint64_t framesHit = kFrames - n.framesSent;
        // Each frame hit has one or two faults, so the faults number at least the frames hit and
        // at most twice as many. Together the two checks tie framesSent to the fault count without
        // knowing which transfers were hit.
        EXPECT_LE(framesHit, injected) << FaultName(c.kind);
        EXPECT_GE(2 * framesHit, injected) << FaultName(c.kind);

        // What the host saw matches what the camera counted.
        uint64_t seen = 0;
        for (const CompletedRead& r : reads) {
            switch (c.kind) {
            case FaultKind::Short:
                // Excludes the normal final transfer of 0 bytes, which would otherwise count as a
                // short one. A shortened transfer still ends on a 512-byte packet boundary.
                if (r.data.size() > 0 && r.data.size() < 524288) {
                    ++seen;
                    EXPECT_EQ(r.data.size() % 512, 0u);
                }
                break;
            case FaultKind::WrongLength:
                // The final transfer should be empty, so in this pattern a length of 512 can come
                // only from the fault.
                seen += r.data.size() == 512;
                break;
            case FaultKind::Lost:
                break;
            default:
                if (r.usbd == FaultStatus(c.kind)) {
                    ++seen;
                    EXPECT_TRUE(r.data.empty());
                }
            }
        }
        // A lost transfer completes nothing and leaves its read pending, so it shows only as the
        // difference from the 80 reads queued.
        if (c.kind == FaultKind::Lost) seen = uint64_t(2 * kFrames) - reads.size();
        EXPECT_EQ(seen, injected) << FaultName(c.kind);
        host.reset();
        rig.reset();
    }
}

// The status and length of each completed read.
std::vector<std::pair<USBD_STATUS, uint32_t>> Outcomes(const std::vector<CompletedRead>& reads)
{
    std::vector<std::pair<USBD_STATUS, uint32_t>> outcomes;
    for (const auto& r : reads) outcomes.push_back({r.usbd, uint32_t(r.data.size())});
    return outcomes;
}

TEST_F(CameraTest, FaultDrawsRepeatForASeedAndFollowTheRuntimeSetters)
{
    std::vector<std::pair<USBD_STATUS, uint32_t>> runs[3];
    // Two equal seeds and one different: the first two runs must match transfer by transfer, and
    // the third must not.
    const uint64_t seeds[3] = {5, 5, 6};
    for (int run = 0; run < 3; ++run) {
        CameraOptions options;
        options.seed = seeds[run];
        options.scene = std::make_shared<Scene>(FlatScene());
        options.faults = {ParseFault("babble@0.2"), ParseFault("short@0.2")};
        Make(options);
        ASSERT_EQ(Send(Start(1280, 1024)), USBD_STATUS_SUCCESS);
        host->QueueReads(30);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(Camera().EmitFrame());
        runs[run] = Outcomes(host->TakeCompleted());
        host.reset();
        rig.reset();
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0], runs[2]);

    Make();
    ASSERT_EQ(Send(Start(1280, 1024)), USBD_STATUS_SUCCESS);
    host->QueueReads(9);
    Camera().SetFault({FaultKind::Xact, 1.0});
    ASSERT_TRUE(Camera().EmitFrame());
    // A rate of 0 turns off this kind alone. Without it the second frame would still fail with
    // transaction errors, as setting another kind does not replace the first.
    Camera().SetFault({FaultKind::Xact, 0.0});
    Camera().SetFault({FaultKind::WrongLength, 1.0});
    ASSERT_TRUE(Camera().EmitFrame());
    Camera().ClearFaults();
    ASSERT_TRUE(Camera().EmitFrame());
    // Three frames of three transfers. WrongLength touches only the final one, 512 bytes short at
    // 261632, even at a rate of 1; after ClearFaults the third frame has its normal pattern.
    const std::vector<std::pair<USBD_STATUS, uint32_t>> expected = {
        {USBD_STATUS_XACT_ERROR, 0},   {USBD_STATUS_XACT_ERROR, 0},   {USBD_STATUS_XACT_ERROR, 0},
        {USBD_STATUS_SUCCESS, 524288}, {USBD_STATUS_SUCCESS, 524288}, {USBD_STATUS_SUCCESS, 261632},
        {USBD_STATUS_SUCCESS, 524288}, {USBD_STATUS_SUCCESS, 524288}, {USBD_STATUS_SUCCESS, 262144},
    };
    EXPECT_EQ(Outcomes(host->TakeCompleted()), expected);
    // Only the third frame counts as sent, although the second one's transfers all completed with
    // success.
    EXPECT_EQ(Camera().Counters().framesSent, 1u);
    EXPECT_THROW(Camera().SetFault({FaultKind::Lost, 2.0}), std::invalid_argument);
}

TEST_F(CameraTest, UnplugAfterLeavesTheBusThatLongAfterTheFirstStart)
{
    CameraOptions options;
    // Here the number after the @ is a time in seconds, not a share of transfers: 0.5 s is
    // 5,000,000 clock units.
    options.faults = {ParseFault("unplug-after@0.5")};
    Make(options);
    host->QueueReads(5);
    standin::AdvanceClock(10'000'000);  // time before the start does not count
    ASSERT_EQ(Send(Start(640, 480)), USBD_STATUS_SUCCESS);
    // One unit before the deadline, so a frame still goes out; the single unit added below reaches
    // it exactly.
    standin::AdvanceClock(4'999'999);
    EXPECT_TRUE(Camera().EmitDueFrame());
    EXPECT_TRUE(rig->bus.Connected());
    standin::AdvanceClock(1);
    EXPECT_FALSE(Camera().EmitDueFrame());
    EXPECT_FALSE(rig->bus.Connected());
    EXPECT_TRUE(Camera().Counters().unplugged);
    EXPECT_EQ(Camera().Settings().runState, kRunStateStopped);

    const std::vector<CompletedRead> reads = host->TakeCompleted();
    ASSERT_EQ(reads.size(), 5u);
    EXPECT_EQ(reads[0].usbd, USBD_STATUS_SUCCESS);
    // The frame sent before the unplug took one read. The other four are completed with an error
    // instead of staying pending for ever.
    for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].usbd, USBD_STATUS_DEVICE_GONE);
}

TEST(CameraOptions, BadValuesAreRefused)
{
    // Each object has one bad value and is otherwise default, so an exception points to that
    // value. The check happens in the constructor, before there is a bus.
    CameraOptions endpoints;
    endpoints.endpoints = 4;
    CameraOptions rate;
    rate.framesPerSecond = 0;
    CameraOptions fault;
    fault.faults = {{FaultKind::Babble, -0.5}};
    for (const CameraOptions* options : {&endpoints, &rate, &fault})
        EXPECT_THROW(CameraModel camera(*options), std::invalid_argument);
}

// Under the real clock the streaming thread sends frames by itself, and a
// stop block returns only once the camera has stopped sending.
class RealClockCameraTest : public CameraTest {
protected:
    RealClockCameraTest() : CameraTest(standin::ClockMode::Real) {}
};

TEST_F(RealClockCameraTest, StreamingThreadSendsUntilTheStopBlockReturns)
{
    CameraOptions options;
    options.framesPerSecond = 200;
    // Without inline completion, unlike the manual-clock tests: the streaming thread sends while
    // the test thread goes on.
    Make(options, false);
    host->QueueReads(200);
    EXPECT_FALSE(Camera().EmitFrame()) << "the thread paces this camera";
    ASSERT_EQ(Send(Start(640, 480)), USBD_STATUS_SUCCESS);
    // Waits up to 5 seconds for five frames, which take about 25 ms at 200 a second, so a slow
    // machine has plenty of room.
    for (int i = 0; i < 500 && Camera().Counters().framesSent < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(Camera().Counters().framesSent, 5u);
    ASSERT_EQ(Send(Stop()), USBD_STATUS_SUCCESS);
    // Taken right after the stop block returns. Any transfer sent later would make the second
    // snapshot differ.
    const CameraCounters stopped = Camera().Counters();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // six periods
    const CameraCounters later = Camera().Counters();
    EXPECT_EQ(later.framesStarted, stopped.framesStarted);
    EXPECT_EQ(later.transfersSent, stopped.transfersSent);
    // Each transfer uses up exactly one read, as a 640 x 480 frame fits in one, so reads still
    // pending and transfers sent must add up to the 200 queued.
    EXPECT_EQ(rig->bus.PendingIn(kFrameEndpoint), 200 - later.transfersSent);
    EXPECT_EQ(later.transfersStarved, 0u);
}

// Scenes switched from another thread while the streaming thread sends:
// every frame is one scene or the other, whole.
TEST_F(RealClockCameraTest, ScenesSwitchedWhileStreamingGiveWholeFramesOfOneScene)
{
    CameraOptions options;
    options.framesPerSecond = 200;
    options.sensor.noise = 0;  // the frames of a scene are then all alike
    Make(options, false);
    const FrameSettings small{640, 480};
    auto rendered = [&](const Scene& scene) {
        std::vector<uint8_t> out(size_t(small.width) * small.height);
        // Any frame number would do, as without noise the picture does not depend on it.
        RawRenderer(scene, options.sensor, options.seed).Render(small, 0, out.data());
        return out;
    };
    const Scene chart = ChartScene(), flat = FlatScene();
    const std::vector<uint8_t> chartFrame = rendered(chart), flatFrame = rendered(flat);
    host->QueueReads(20);
    ASSERT_EQ(Send(Start(640, 480)), USBD_STATUS_SUCCESS);
    std::vector<CompletedRead> reads;
    // Each read taken is queued again, so that however long a switch takes
    // the camera finds reads pending.
    auto shown = [&](const std::vector<uint8_t>& frame) {
        return support::Eventually([&] {
            std::vector<CompletedRead> taken = host->TakeCompleted();
            // Queues as many as were taken, so the number of reads in circulation stays at 20.
            host->QueueReads(taken.size());
            for (CompletedRead& read : taken) reads.push_back(std::move(read));
            // Looks at the newest read only: frames of the previous scene may still arrive after
            // the switch, and they are kept in reads for the check at the end.
            return !reads.empty() && reads.back().data == frame;
        });
    };
    for (int round = 0; round < 2; ++round) {
        Camera().SetScene(flat);
        EXPECT_TRUE(shown(flatFrame)) << "round " << round;
        Camera().SetScene(chart);
        EXPECT_TRUE(shown(chartFrame)) << "round " << round;
    }
    ASSERT_EQ(Send(Stop()), USBD_STATUS_SUCCESS);
    // Covers each frame collected in all four switches, including those sent at the moment of a
    // change, where a frame mixed from two scenes would turn up.
    for (const CompletedRead& read : reads)
        EXPECT_TRUE(read.data == flatFrame || read.data == chartFrame) << "a frame of neither scene";
}

}  // namespace
}  // namespace sim
