// The camera settings and video control property sets, read and written
// through the stand-in stream class against the simulated camera: what each
// id stores and answers, the sensor window rules with the per-width stored
// offsets, the camera exchanges of ids 18 and 34, and the requests that are
// refused without anything being touched.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "driver/adapter/stream_descriptors.h"
#include "driver/controls/controls.h"
#include "driver/usb/camera_transfers.h"
#include "sim/camera_model.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/streaming_fixture.h"

namespace drivertest {
namespace {

// One simulated camera brought up through the stream class; the pin is
// opened only by the tests that need a format applied.
class DevicePropertyTest : public DriverTest {
protected:
    void TearDown() override
    {
        stream_.reset();
        camera_.reset();
        rig_.reset();
        DriverTest::TearDown();
    }

    void Bring(int endpoints = 3)
    {
        sim::CameraOptions options;
        options.endpoints = endpoints;
        rig_ = std::make_unique<sim::CameraOnBus>(options);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        camera_ = Camera::Create(rig_->bus.PhysicalDeviceObject(), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        // Blocks that go out must not start the camera's frame stream.
        ext()->CommandBlock.RunState = kRunStateStopped;
    }
    // Opens the pin (format application), closing an open one first.
    void Open(LONG width, LONG height)
    {
        stream_.reset();
        const KS_DATAFORMAT_VIDEOINFOHEADER format = streamtest::VideoFormat(width, height);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        stream_ = camera_->device->OpenStream(0, &format.DataFormat, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ext()->CommandBlock.RunState = kRunStateStopped;
    }

    CameraExtension* ext() { return camera_->Ext(); }
    standin::Device& device() { return *camera_->device; }

    NTSTATUS Set(ULONG id, ULONG value) { return camera_->SetSetting(id, value); }
    ULONG Get(ULONG id, ULONG* returned = nullptr) { return camera_->GetSetting(id, returned); }
    CameraCommand Block()
    {
        LockCommandBlock(ext());
        CameraCommand block = ext()->CommandBlock;
        UnlockCommandBlock(ext());
        return block;
    }

    std::unique_ptr<sim::CameraOnBus> rig_;
    std::unique_ptr<Camera> camera_;
    std::unique_ptr<standin::Stream> stream_;
};

// ----------------------------------------------------------- store semantics
struct StoreCase {
    ULONG id;
    ULONG written;
    ULONG readBack;
    bool pending;  // the block goes out after the next frame
};

TEST_F(DevicePropertyTest, EachIdStoresWhatItsRowSays)
{
    Bring();
    const StoreCase cases[] = {
        {0, 7, 1, false},
        {0, 0, 0, false},  // AutoExposure: flag
        {1, 5, 1, false},
        {2, 2, 1, false},  // WhiteBalanceRequest, BWPreview
        {3, 0x107, 7, false},
        {3, 256, 0, false},  // LightAVG: low byte, not reduced
        {4, 9, 1, false},
        {5, 0x103, 3, false},  // CrossLine, LightModel
        {6, 261, 5, false},
        {7, 123456, 123456, true},  // VideoModel, Exposal
        {11, 0x120, 0x20, false},
        {14, 0xDEADBEEF, 0xDEADBEEF, false},
        {15, 77, 77, false},
        {16, 2, 0, false},  // CrossY, CrossMid: is 1
        {16, 1, 1, false},
        {22, 2, 0, true},  // Control: is 1
        {22, 1, 1, true},
        {23, 3, 1, false},  // ClearView
        {26, 0x1FF, 0xFF, false},
        {27, 0x102, 2, false},                // CameraParam1, 2: not pending
        {28, 0xFFFFFFFF, 0xFFFFFFFF, false},  // UserValue
        {29, 20, 20, false},
        {30, 5, 5, false},  // Gamma, BadPixelRequest: word
        {31, 0, 1, false},
        {32, 2, 2, false},  // FlatFieldRequest always arms
        {33, 2, 2, false},
        {36, 300, 44, true},  // ShadingCorrection, ALL_Gain
        {37, 2, 2, false},    // ColorAdjustType
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << c.id << " written " << c.written);
        Globals.SendCommandPending = 0;
        ASSERT_EQ(Set(c.id, c.written), STATUS_SUCCESS);
        ULONG returned = 0;
        EXPECT_EQ(Get(c.id, &returned), c.readBack);
        EXPECT_EQ(returned, 4u);
        EXPECT_EQ(Globals.SendCommandPending, c.pending ? 1 : 0);
    }
    const CameraCommand block = Block();
    EXPECT_EQ(block.Gain[0], 44);
    EXPECT_EQ(block.Gain[1], 44);
    EXPECT_EQ(block.Gain[2], 44);
    EXPECT_EQ(block.Control, 1);
    EXPECT_EQ(ext()->LightAVG, 0u);
    EXPECT_EQ(ext()->FlatFieldRequest, 1u);
}

TEST_F(DevicePropertyTest, GainsRoundTripThroughTheirTables)
{
    Bring();
    for (ULONG id : {8u, 9u, 10u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Get(id), 500u) << "identity tables at start";
        ASSERT_EQ(Set(id, 700), STATUS_SUCCESS);
        EXPECT_EQ(Get(id), 699u);
        ASSERT_EQ(Set(id, 1000), STATUS_SUCCESS);
        EXPECT_EQ(Get(id), 1000u);
        // Tables that yield no gain leave the buffer as it was.
        for (ULONG noGain : {0u, 127250u, ULONG(-5)}) {
            ASSERT_EQ(Set(id, noGain), STATUS_SUCCESS);
            ULONG returned = 0;
            EXPECT_EQ(Get(id, &returned), kSettingSentinel) << noGain;
            EXPECT_EQ(returned, 4u);
        }
    }
    ASSERT_EQ(Set(8, 250), STATUS_SUCCESS);
    EXPECT_EQ(Pipeline.RedLut[3], 2) << "floor(3 / 2 + 0.5)";
    EXPECT_EQ(Pipeline.GreenLut[200], 0) << "a negative gain gives an all-zero table";
}

// An index past the 33 gamma values is kept as written and builds the curve
// of the last value; it never reads past the table.
TEST_F(DevicePropertyTest, GammaIndexPastTheTableBuildsTheLastCurve)
{
    Bring();
    EXPECT_EQ(Get(29), 16u);
    ASSERT_EQ(Set(29, 24), STATUS_SUCCESS);
    EXPECT_EQ(Pipeline.CurrentGamma, 2.0);
    EXPECT_EQ(Pipeline.GammaLut[1], 16);
    EXPECT_EQ(Pipeline.GammaLut[128], 181);
    for (ULONG index : {33u, 300u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        ASSERT_EQ(Set(29, index), STATUS_SUCCESS);
        EXPECT_EQ(Get(29), index);
        EXPECT_EQ(Pipeline.CurrentGamma, 3.0);
        EXPECT_EQ(Pipeline.GammaLut[1], 40);
    }
    ASSERT_EQ(Set(29, 16), STATUS_SUCCESS);
    EXPECT_EQ(Pipeline.CurrentGamma, 1.0);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(Pipeline.GammaLut[i], i);
    }
}

// ------------------------------------------------------------ sensor window
struct OffsetCase {
    const char* name;
    LONG width, height;
    ULONG control;  // written through id 22 (1 or 0)
    ULONG id;       // 12 or 13
    ULONG value;
    ULONG stored;  // HOffset / VOffset afterwards, also the block's offset and the width's pair
};

class OffsetPropertyTest : public DevicePropertyTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(OffsetPropertyTest, ClampsAndRemembersTheOffsetForTheWidth)
{
    const OffsetCase& c = GetParam();
    Bring();
    Open(c.width, c.height);
    ASSERT_EQ(Set(22, c.control), STATUS_SUCCESS);
    Shared<ULONG>* pair = nullptr;
    switch (c.width) {
    case 640:
        pair = c.id == 12 ? &Globals.H_Off640 : &Globals.V_Off640;
        break;
    case 800:
        pair = c.id == 12 ? &Globals.H_Off800 : &Globals.V_Off800;
        break;
    case 1024:
        pair = c.id == 12 ? &Globals.H_Off1024 : &Globals.V_Off1024;
        break;
    default:
        pair = c.id == 12 ? &Globals.H_Off1280 : &Globals.V_Off1280;
        break;
    }
    *pair = 77;  // a stale pair is replaced, even by 0
    Globals.SendCommandPending = 0;

    ASSERT_EQ(Set(c.id, c.value), STATUS_SUCCESS);
    EXPECT_EQ(Get(c.id), c.stored);
    const CameraCommand block = Block();
    EXPECT_EQ(c.id == 12 ? block.OffsetX : block.OffsetY, c.stored);
    EXPECT_EQ(ULONG(*pair), c.stored);
    EXPECT_EQ(Globals.SendCommandPending, 1);
    EXPECT_EQ(Globals.OffsetsDirty, 0) << "cleared by the stored-offset step";
}

INSTANTIATE_TEST_SUITE_P(Windows, OffsetPropertyTest,
                         ::testing::Values(OffsetCase{"DoubledWidthLeavesNoRoom", 640, 480, 1, 12, 300, 0},
                                           OffsetCase{"DoubledHeightLeavesSixtyFour", 640, 480, 1, 13, 300, 64},
                                           OffsetCase{"UndoubledSmallFrame", 640, 480, 0, 12, 700, 640},
                                           OffsetCase{"WideFrameKeepsItsOffset", 800, 600, 1, 12, 300, 300},
                                           OffsetCase{"TallOffsetIsClamped", 800, 600, 1, 13, 500, 424},
                                           OffsetCase{"XgaFrame", 1024, 768, 1, 12, 1000, 256},
                                           OffsetCase{"FullSensorHasNoRoom", 1280, 1024, 1, 13, 5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Camera data may name a width no format has: an offset set then is
// remembered in that width's stored pair (1600), or in none (2048).
TEST_F(DevicePropertyTest, CameraDataWidthChoosesThePairAnOffsetIsStoredIn)
{
    Bring();
    Open(640, 480);
    ASSERT_EQ(Set(22, 0), STATUS_SUCCESS);
    for (const ULONG width : {1600u, 2048u}) {
        SCOPED_TRACE(width);
        std::array<ULONG, 4> data = {600, width, 0, 0};  // Height, Width, OffsetX, OffsetY
        ASSERT_EQ(device().SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 18, data.data(), 16), STATUS_SUCCESS);
        ASSERT_EQ(Set(12, 300), STATUS_SUCCESS);
        ASSERT_EQ(Set(13, 20), STATUS_SUCCESS);
        EXPECT_EQ(Block().OffsetX, 300u) << "no room left on the sensor: the limit wraps, as the camera computes it";
        EXPECT_EQ(Globals.OffsetsDirty, 0);
    }
    EXPECT_EQ(ULONG(Globals.H_Off1600), 300u);
    EXPECT_EQ(ULONG(Globals.V_Off1600), 20u);
    EXPECT_EQ(ULONG(Globals.H_Off2048), 0u);
    EXPECT_EQ(ULONG(Globals.V_Off2048), 0u);
    EXPECT_EQ(ULONG(Globals.H_Off640), 0u) << "the applied format's pair stays";
}

struct CentredCase {
    LONG width, height;
    ULONG control;
    ULONG offsetX, offsetY;
};

TEST_F(DevicePropertyTest, CentredWindowForEachFormat)
{
    Bring();
    const CentredCase cases[] = {
        {1024, 768, 1, 128, 128}, {800, 600, 1, 240, 212}, {1280, 1024, 1, 0, 0},
        {640, 480, 1, 0, 32},     {640, 480, 0, 320, 272},
    };
    for (const CentredCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " Control " << c.control);
        Open(c.width, c.height);
        ASSERT_EQ(Set(22, c.control), STATUS_SUCCESS);
        Globals.SendCommandPending = 0;
        ASSERT_EQ(Set(17, 1), STATUS_SUCCESS);
        EXPECT_EQ(Get(17), 1u);
        CameraCommand block = Block();
        EXPECT_EQ(block.OffsetX, c.offsetX);
        EXPECT_EQ(block.OffsetY, c.offsetY);
        EXPECT_EQ(Globals.SendCommandPending, 1);

        // While centred an offset changes only the requested value.
        Globals.SendCommandPending = 0;
        ASSERT_EQ(Set(12, 16), STATUS_SUCCESS);
        const bool fullWidth = c.width == 1280 || (c.width == 640 && c.control == 1);
        EXPECT_EQ(Get(12), fullWidth ? 0u : 16u) << "clamped to the room the window leaves";
        block = Block();
        EXPECT_EQ(block.OffsetX, c.offsetX);
        EXPECT_EQ(Globals.SendCommandPending, 0);
        EXPECT_EQ(Globals.H_Off640 + Globals.H_Off800 + Globals.H_Off1024 + Globals.H_Off1280, 0u);

        // Leaving the centre places the requested offsets, clamped.
        ASSERT_EQ(Set(17, 2), STATUS_SUCCESS);
        EXPECT_EQ(Get(17), 0u) << "is 1";
        block = Block();
        EXPECT_EQ(block.OffsetX, Get(12));
        EXPECT_EQ(block.OffsetY, 0u);
    }
}

// Control 3 (only the registry can store it) reads back 1 and doubles the
// window for id 17, but not for the clamp of id 12, which needs exactly 1.
TEST_F(DevicePropertyTest, ControlOfThreeDoublesForCentringOnly)
{
    Bring();
    Open(640, 480);
    LockCommandBlock(ext());
    ext()->CommandBlock.Control = 3;
    UnlockCommandBlock(ext());
    EXPECT_EQ(Get(22), 1u);
    ASSERT_EQ(Set(12, 700), STATUS_SUCCESS);
    EXPECT_EQ(Get(12), 640u);
    EXPECT_EQ(Block().OffsetX, 640u);
    ASSERT_EQ(Set(17, 1), STATUS_SUCCESS);
    EXPECT_EQ(Block().OffsetX, 0u);
    EXPECT_EQ(Block().OffsetY, 32u);
}

// ---------------------------------------------------------- camera exchanges
TEST_F(DevicePropertyTest, CameraDataAndParamThreeReachTheCamera)
{
    Bring(3);
    Open(800, 600);
    std::array<uint8_t, 16> data;
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(0xA0 + i);
    }
    ASSERT_EQ(device().SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 18, data.data(), 16), STATUS_SUCCESS);
    EXPECT_EQ(rig_->camera.CameraData(), data);
    EXPECT_EQ(rig_->camera.Counters().lastCommand[2], kOpcodeStoreData);
    CameraCommand block = Block();
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&block) + 16, data.data(), 16), 0)
        << "the caller's bytes stay in the block";
    EXPECT_EQ(block.Opcode, kOpcodeSettings);
    EXPECT_EQ(ext()->FrameWidth, 800u) << "the frame path keeps the applied geometry";
    EXPECT_EQ(ext()->FrameHeight, 600u);

    std::array<uint8_t, 16> answer{};
    ULONG returned = 0;
    ASSERT_EQ(device().GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 18, answer.data(), 16, &returned), STATUS_SUCCESS);
    EXPECT_EQ(answer, data);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(rig_->camera.Counters().lastCommand[2], kOpcodeReadData);

    // CameraParam3 is not pending: the camera sees it with the next block.
    Globals.SendCommandPending = 0;
    ASSERT_EQ(Set(34, 0xA1B2C3D4), STATUS_SUCCESS);
    EXPECT_EQ(Globals.SendCommandPending, 0);
    EXPECT_EQ(Get(34), 0u) << "the camera still has the value it applied last";
    LockCommandBlock(ext());
    SendCameraCommand(ext());
    UnlockCommandBlock(ext());
    EXPECT_EQ(Get(34), 0xA1B2C3D4u);
    EXPECT_EQ(rig_->camera.Counters().lastCommand[2], kOpcodeReadWord);
    EXPECT_EQ(rig_->camera.Counters().statusReads, 3u);
    EXPECT_EQ(Block().Opcode, kOpcodeSettings);
}

// Without a status pipe nothing is read: the answers are what StatusBlock held.
TEST_F(DevicePropertyTest, TwoEndpointCameraAnswersFromTheOldStatusBlock)
{
    Bring(2);
    LockCommandBlock(ext());
    for (size_t i = 0; i < sizeof(ext()->StatusBlock.Bytes); ++i) {
        ext()->StatusBlock.Bytes[i] = uint8_t(i);
    }
    UnlockCommandBlock(ext());
    std::array<uint8_t, 16> answer{};
    ASSERT_EQ(device().GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 18, answer.data(), 16), STATUS_SUCCESS);
    for (size_t i = 0; i < answer.size(); ++i) {
        EXPECT_EQ(answer[i], i + 4);
    }
    EXPECT_EQ(Get(34), 0x07060504u);
    EXPECT_EQ(rig_->camera.Counters().statusReads, 0u);
    EXPECT_EQ(rig_->camera.Counters().lastCommand[2], kOpcodeReadWord) << "the block still went out";
}

// Camera data moves 16 bytes whatever the item's declared minimum: a shorter
// buffer is refused before the camera or the block is touched.
TEST_F(DevicePropertyTest, CameraDataNeedsSixteenBytes)
{
    Bring(3);
    const CameraCommand before = Block();
    const uint64_t commands = rig_->camera.Counters().commandsReceived;
    std::array<uint8_t, 16> buffer;
    buffer.fill(0xEE);
    ULONG returned = 0;
    EXPECT_EQ(device().GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 18, buffer.data(), 15, &returned),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(device().SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 18, buffer.data(), 4), STATUS_BUFFER_TOO_SMALL);
    for (uint8_t b : buffer) {
        EXPECT_EQ(b, 0xEE);
    }
    EXPECT_EQ(rig_->camera.Counters().commandsReceived, commands);
    EXPECT_EQ(BytesOf(Block()), BytesOf(before));
}

// Straight to the handlers, as a stream class that checks no minimum would
// send them: a buffer shorter than the value, no buffer at all, or an id
// outside the set, is refused and nothing is read or written (AddressSanitizer watches the
// exact-size buffer).
TEST_F(DevicePropertyTest, HandlersRefuseShortBuffersAndUnknownIds)
{
    Bring(3);
    struct DirectCase {
        SRB_COMMAND command;
        ULONG id;
        ULONG size;
        NTSTATUS status;
        bool noBuffer = false;  // the size as given, the buffer pointer null
        GUID set = PROPSETID_CAMERA_SETTINGS;
    };
    const DirectCase cases[] = {
        {SRB_GET_DEVICE_PROPERTY, 7, 3, STATUS_BUFFER_TOO_SMALL},
        {SRB_SET_DEVICE_PROPERTY, 7, 2, STATUS_BUFFER_TOO_SMALL},
        {SRB_GET_DEVICE_PROPERTY, 19, 0, STATUS_BUFFER_TOO_SMALL},
        {SRB_GET_DEVICE_PROPERTY, 38, 4, STATUS_NOT_IMPLEMENTED},
        {SRB_SET_DEVICE_PROPERTY, 38, 4, STATUS_NOT_IMPLEMENTED},
        {SRB_GET_DEVICE_PROPERTY, 7, 4, STATUS_BUFFER_TOO_SMALL, true},
        {SRB_SET_DEVICE_PROPERTY, 7, 4, STATUS_BUFFER_TOO_SMALL, true},
        {SRB_GET_DEVICE_PROPERTY, 18, 16, STATUS_BUFFER_TOO_SMALL, true},
        {SRB_GET_DEVICE_PROPERTY, KSPROPERTY_VIDEOCONTROL_CAPS, sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S),
         STATUS_BUFFER_TOO_SMALL, true, PROPSETID_VIDCAP_VIDEOCONTROL},
    };
    const CameraCommand before = Block();
    for (const DirectCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.command << " id " << c.id << " size " << c.size << (c.noBuffer ? " no buffer" : ""));
        auto buffer = std::make_unique<uint8_t[]>(c.size + 1);  // new[0] is not addressable either way
        std::memset(buffer.get(), 0xEE, c.size + 1);
        KSPROPERTY property{c.set, c.id,
                            c.command == SRB_GET_DEVICE_PROPERTY ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET};
        STREAM_PROPERTY_DESCRIPTOR descriptor{&property, 1, c.noBuffer ? nullptr : buffer.get(), c.size, c.size};
        HW_STREAM_REQUEST_BLOCK srb{};
        srb.Command = c.command;
        srb.Status = STATUS_SUCCESS;
        srb.HwDeviceExtension = ext();
        srb.CommandData.PropertyInfo = &descriptor;
        if (c.command == SRB_GET_DEVICE_PROPERTY) {
            GetDeviceProperty(&srb);
        } else {
            SetDeviceProperty(&srb);
        }
        EXPECT_EQ(srb.Status, c.status);
        EXPECT_EQ(srb.ActualBytesTransferred, 0u);
        for (ULONG i = 0; i < c.size + 1; ++i) {
            EXPECT_EQ(buffer[i], 0xEE);
        }
    }
    EXPECT_EQ(BytesOf(Block()), BytesOf(before));
}

// Exchanges and block changes from several threads at once: every camera
// data answer is one whole pattern that was written, and the word read with
// opcode 5 is never a piece of another exchange's answer.
TEST_F(DevicePropertyTest, ConcurrentExchangesStayWhole)
{
    Bring(3);
    constexpr int kRounds = 60;
    std::atomic<int> torn{0};
    std::atomic<int> foreign{0};
    std::thread writer([&] {
        for (int i = 1; i <= kRounds; ++i) {
            std::array<uint8_t, 16> pattern;
            pattern.fill(uint8_t(i));
            device().SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 18, pattern.data(), 16);
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::array<uint8_t, 16> answer{};
            device().GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 18, answer.data(), 16);
            for (uint8_t b : answer) {
                torn += b != answer[0] ? 1 : 0;
            }
        }
    });
    std::thread wordReader([&] {
        for (int i = 0; i < kRounds; ++i) {
            ULONG word = kSettingSentinel;
            device().GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 34, &word, 4);
            foreign += word != 0 ? 1 : 0;
        }
    });
    std::thread setter([&] {
        for (ULONG i = 0; i < kRounds; ++i) {
            ULONG value = 1000 + i;
            device().SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 7, &value, 4);
            device().SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 12, &value, 4);
        }
    });
    for (std::thread* t : {&writer, &reader, &wordReader, &setter}) {
        t->join();
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(Block().Opcode, kOpcodeSettings);
    EXPECT_EQ(KeReadStateEvent(&ext()->CommandLock), 1) << "the command lock is free";
    EXPECT_EQ(rig_->camera.Counters().commandsRefused, 0u);
}

// ------------------------------------------------------------ video control

}  // namespace
}  // namespace drivertest
