// Device initialisation and release: the USB configuration, the read slots,
// raw frames and pipeline buffers, every default, the failure paths and the
// one-camera-at-a-time rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "driver/streaming/streaming.h"
#include "driver/usb/device_init.h"
#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

using DeviceInit = DriverTest;

// ------------------------------------------------------------ configuration
struct PipeCase {
    // The number of endpoints the scripted bus offers; the expected transfer sizes below are
    // listed in the same order, one per endpoint.
    int endpoints;
    std::vector<ULONG> maximumTransferSizes;
    // Whether the third pipe is taken as the status pipe, which in the cases below holds for
    // exactly three endpoints.
    bool statusPipe;
};

class PipeSetup : public DriverTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(PipeSetup, PipesAreTakenInEndpointOrderWithTheirTransferSizes)
{
    const PipeCase& c = GetParam();
    ScriptedBus bus(c.endpoints);
    NTSTATUS status;
    auto camera = Camera::Create(bus.PhysicalDeviceObject(), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    CameraExtension* ext = camera->Ext();

    // The configuration is selected once, with the transfer sizes already in place, rather than
    // selected and then adjusted.
    EXPECT_EQ(bus.Selections(), 1);
    std::vector<ULONG> sizes;
    // ScriptedBus::PipeSetup is the bus's record of one selected pipe and has nothing to do with
    // this fixture, which has the same name.
    for (const ScriptedBus::PipeSetup& pipe : bus.SelectedPipes()) {
        sizes.push_back(pipe.maximumTransferSize);
    }
    // Comparing whole vectors checks the number of pipes as well as each size. The 128 bytes of
    // the command pipe leave room for its 48-byte block, and those of the status pipe for its 64.
    EXPECT_EQ(sizes, c.maximumTransferSizes);
    EXPECT_EQ(ext->CommandPipe, bus.PipeHandle(0));
    EXPECT_EQ(ext->FramePipe, bus.PipeHandle(1));
    EXPECT_EQ(ext->StatusPipe, c.statusPipe ? bus.PipeHandle(2) : nullptr);
}

// A fourth endpoint is left as the bus set it up and gives no status pipe.
INSTANTIATE_TEST_SUITE_P(EndpointCounts, PipeSetup,
                         ::testing::Values(PipeCase{2, {128, 2097152}, false}, PipeCase{3, {128, 2097152, 128}, true},
                                           PipeCase{4,
                                                    {128, 2097152, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE,
                                                     USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE},
                                                    false}));

// ---------------------------------------------------------------- defaults
TEST_F(DeviceInit, CommandBlockDefaultsByteForByte)
{
    // The bus is declared before the camera here and in the tests below, so the camera is
    // destroyed first and can still reach its device object during release.
    ScriptedBus bus;
    auto camera = Camera::Create(bus.PhysicalDeviceObject());
    ASSERT_NE(camera, nullptr);
    // Spelled out as raw bytes so that a wrong field width or order cannot hide behind matching
    // field values. Words are little-endian: Width 1280 is 0x00000500 and appears as 00 05 00 00.
    const std::array<uint8_t, 48> expected = {
        0x2C, 0x00, 0x0E, 0x00,  // HeaderWord 44, Opcode 14, Fixed3
        0x01, 0x00, 0x00, 0x00,  // Fixed4 1
        0x00, 0x00, 0x00, 0x00,  // Fixed8
        0x00, 0x00, 0x00, 0x00,  // Fixed12
        0x00, 0x04, 0x00, 0x00,  // Height 1024
        0x00, 0x05, 0x00, 0x00,  // Width 1280
        0x00, 0x00, 0x00, 0x00,  // OffsetX
        0x00, 0x00, 0x00, 0x00,  // OffsetY
        0x64, 0x00, 0x00, 0x00,  // Exposal 100
        0x19, 0x19, 0x19,        // Gain 25 x 3
        0x01,                    // Control
        0x0E,                    // RunState 14
        0x01, 0x01,              // CameraParam1, CameraParam2
        0x00,                    // Fixed43
        0x00, 0x00, 0x00, 0x00,  // CameraParam3
    };
    EXPECT_EQ(BytesOf(camera->Ext()->CommandBlock), expected);
    const CameraStatus zero{};
    EXPECT_EQ(std::memcmp(&camera->Ext()->StatusBlock, &zero, sizeof(zero)), 0);
}

TEST_F(DeviceInit, SettingsAndStateDefaults)
{
    ScriptedBus bus;
    auto camera = Camera::Create(bus.PhysicalDeviceObject());
    ASSERT_NE(camera, nullptr);
    CameraExtension* ext = camera->Ext();

    EXPECT_EQ(ext->VideoModel, 1);
    EXPECT_EQ(ext->LightModel, 2);
    EXPECT_EQ(ext->Contrast, 16);
    EXPECT_EQ(ext->BadPixelCountdown, 9);
    EXPECT_EQ(ext->FrameWidth, 1280u);
    EXPECT_EQ(ext->FrameHeight, 1024u);
    // Fields of different types are widened to ULONG to share one loop. A negative value does not
    // slip through: -1 becomes 0xFFFFFFFF and fails the comparison with 0.
    const struct {
        const char* name;
        ULONG value;
    } zeros[] = {
        {"CrossLine", ext->CrossLine},
        {"CrossX", ext->CrossX},
        {"CrossY", ext->CrossY},
        {"BWPreview", ext->BWPreview},
        {"WhiteBalanceRequest", ext->WhiteBalanceRequest},
        {"AutoExposure", ext->AutoExposure},
        {"LightAVG", ext->LightAVG},
        {"FlatFieldRequest", ext->FlatFieldRequest},
        {"HOffset", ext->HOffset},
        {"VOffset", ext->VOffset},
        {"CrossMid", ext->CrossMid},
        {"OffsetMid", ext->OffsetMid},
        {"ClearView", ext->ClearView},
        {"ClearViewParam", ext->ClearViewParam},
        {"UserValue", ext->UserValue},
        {"BadPixelCount", ext->BadPixelCount},
        {"BadPixelRequest", ext->BadPixelRequest},
        {"SavedExposal", ext->SavedExposal},
        {"ShadingRequest", ext->ShadingRequest},
        {"ShadingCorrection", ext->ShadingCorrection},
        {"ColorAdjustType", ext->ColorAdjustType},
        {"TransferError", ULONG(ext->TransferError)},
        {"FrameSize", ext->FrameSize},
        {"NewFrameNeeded", ULONG(ext->NewFrameNeeded)},
        {"TransfersPerFrame", ext->TransfersPerFrame},
        {"TransfersLeft", ULONG(ext->TransfersLeft)},
        {"LastTransferBytes", ext->LastTransferBytes},
        {"WorkPending", ULONG(ext->WorkPending)},
        {"BitCount", ext->BitCount},
        {"ReadyRead", ULONG(LONG(ext->ReadyRead))},
        {"ReadyWrite", ULONG(LONG(ext->ReadyWrite))},
        {"RawWriteIndex", ULONG(ext->RawWriteIndex)},
        {"RawDoneIndex", ULONG(LONG(ext->RawDoneIndex))},
    };
    for (const auto& field : zeros) {
        EXPECT_EQ(field.value, 0u) << field.name;
    }
    // Pointers are checked apart from the table, since a ULONG would cut off the upper half of a
    // 64-bit address. With no pin opened there is no stream, reader thread or frame in work.
    EXPECT_EQ(ext->StreamContexts[0], nullptr);
    EXPECT_EQ(ext->ReaderThreadObject, nullptr);
    EXPECT_EQ(ext->ProcessingFrame, nullptr);
    EXPECT_EQ(ext->AssemblyFrame, nullptr);
    EXPECT_EQ(ext->PhysicalDeviceObject, bus.PhysicalDeviceObject());
    int nonZeroEntries = 0;
    for (const BadPixelEntry& entry : ext->BadPixelList) {
        // Counted instead of checked one by one, so a bad list gives one failure with the number
        // of wrong entries.
        nonZeroEntries += entry.x != 0 || entry.y != 0;
    }
    EXPECT_EQ(nonZeroEntries, 0);
}

TEST_F(DeviceInit, StreamingObjectsAndBuffersArePrepared)
{
    ScriptedBus bus;
    auto camera = Camera::Create(bus.PhysicalDeviceObject());
    ASSERT_NE(camera, nullptr);
    CameraExtension* ext = camera->Ext();

    EXPECT_EQ(ext->StopEvent.Header.EventType, SynchronizationEvent);
    // It must start unsignalled, because a signal left in an event stays until a wait consumes it
    // and would make the first wait on it return at once.
    EXPECT_EQ(KeReadStateEvent(&ext->StopEvent), 0);
    // One count for each of the ten read slots, since none is in use yet. With the limit also 10,
    // releasing a slot twice would exceed it instead of inventing an eleventh free slot.
    EXPECT_EQ(ext->FreeSlots.Header.SignalState, 10);
    EXPECT_EQ(ext->FreeSlots.Header.Limit, 10);
    EXPECT_EQ(ext->FrameDpc.DeferredRoutine, DeliverFrameDpc);
    // The deferred routine is handed nothing but this context to find the camera by, so it has to
    // be the record itself.
    EXPECT_EQ(ext->FrameDpc.DeferredContext, ext);
    EXPECT_FALSE(ext->FrameTimer.Inserted);

    for (PUCHAR frame : ext->RawFrames) {
        ASSERT_NE(frame, nullptr);
        bool zero = true;
        // The scan ends at the first non-zero byte, so a dirty frame costs one failure and not one
        // per byte.
        for (uint32_t i = 0; i < kRawFrameBytes && zero; ++i) {
            zero = frame[i] == 0;
        }
        EXPECT_TRUE(zero);
    }

    // One stack location more than the bus device asks for. An IRP with fewer than StackSize
    // locations could not be passed down to it.
    const CCHAR stackCount = CCHAR(bus.PhysicalDeviceObject()->StackSize + 1);
    for (ULONG i = 0; i < kReadSlotCount; ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        const ReadSlot& slot = ext->ReadSlots[i];
        ASSERT_NE(slot.Irp, nullptr);
        ASSERT_NE(slot.Urb, nullptr);
        ASSERT_NE(slot.Buffer, nullptr);
        EXPECT_EQ(slot.Busy, 0);
        EXPECT_EQ(slot.Irp->StackCount, stackCount);
        EXPECT_EQ(slot.Irp->IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(slot.Irp->IoStatus.Information, 0u);
        // The slot keeps the address of the location that the next lower driver will receive. It
        // belongs to this IRP and would be wrong for another slot's.
        EXPECT_EQ(slot.StackLocation, IoGetNextIrpStackLocation(slot.Irp));
        EXPECT_EQ(slot.StackLocation->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        EXPECT_EQ(slot.StackLocation->Parameters.DeviceIoControl.IoControlCode, IOCTL_INTERNAL_USB_SUBMIT_URB);
        // For this control code the USB stack takes the URB from Argument1, so each slot's IRP
        // must name its own URB.
        EXPECT_EQ(slot.StackLocation->Parameters.Others.Argument1, slot.Urb);
        EXPECT_EQ(slot.StackLocation->CompletionRoutine, ReadComplete);
        EXPECT_EQ(slot.StackLocation->Context, ext);
        // With all three flags set, ReadComplete runs however the read ends. If one were left out,
        // a slot ending that way would never be reported back.
        EXPECT_EQ(slot.StackLocation->Control, SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL);

        const _URB_BULK_OR_INTERRUPT_TRANSFER& t = slot.Urb->UrbBulkOrInterruptTransfer;
        EXPECT_EQ(t.Hdr.Length, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
        EXPECT_EQ(t.Hdr.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        EXPECT_EQ(t.Hdr.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(t.PipeHandle, ext->FramePipe);
        EXPECT_EQ(t.TransferFlags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        // The full slot size is a starting value: the bus writes the number of bytes moved into
        // this same field when a transfer completes.
        EXPECT_EQ(t.TransferBufferLength, kReadSlotBytes);
        EXPECT_EQ(t.TransferBuffer, slot.Buffer);
        EXPECT_EQ(t.TransferBufferMDL, nullptr);
        EXPECT_EQ(t.UrbLink, nullptr);
    }
}

TEST_F(DeviceInit, PipelineBuffersAndTables)
{
    // Set before the camera is created and to a value other than 1, so that a reset during
    // initialisation would be noticed.
    Globals.AutoExposureCountdown = 5;  // a load-time value, kept by initialisation
    ScriptedBus bus;
    auto camera = Camera::Create(bus.PhysicalDeviceObject());
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(Globals.AutoExposureCountdown, 5);
    // Put back by hand because Globals outlives this camera and the 5 would still be there
    // afterwards.
    Globals.AutoExposureCountdown = 1;
    EXPECT_EQ(Globals.PipelineOwner, camera->Ext());

    ASSERT_NE(Pipeline.GainMap, nullptr);
    int notUnity = 0;
    for (uint32_t i = 0; i < kGainMapEntries; ++i) {
        // An entry of 64 stands for a gain of one. The misses are added up so that a wrong map
        // gives a single failure.
        notUnity += Pipeline.GainMap[i] != 64;
    }
    EXPECT_EQ(notUnity, 0);
    for (const uint8_t* lut : {Pipeline.RedLut, Pipeline.GreenLut, Pipeline.BlueLut, Pipeline.GammaLut}) {
        ASSERT_NE(lut, nullptr);
        for (int i = 0; i < 256; ++i) {
            // Identity tables: each output equals its input, so the pixels pass through unchanged
            // until a gain or gamma is set.
            ASSERT_EQ(lut[i], i);
        }
    }
    for (int p = 0; p < 3; ++p) {
        EXPECT_NE(Pipeline.ShadingTable[p], nullptr);
    }
    EXPECT_NE(Pipeline.ContrastScratch, nullptr);
    // Unlike the buffers above, this one is not allocated by initialisation and must start as
    // null.
    EXPECT_EQ(Pipeline.RefinedWorkspace, nullptr);
    EXPECT_EQ(Pipeline.CurrentGamma, 1.0);
    // Gamma is an index into GammaValues and CurrentGamma the value found there; index 16 holds
    // 1.0, so the two defaults agree.
    EXPECT_EQ(Pipeline.Gamma, 16u);

    ASSERT_NE(Pipeline.GammaValues, nullptr);
    EXPECT_EQ(Pipeline.GammaValues[0], 0.375);
    EXPECT_EQ(Pipeline.GammaValues[1], 0.375);
    EXPECT_EQ(Pipeline.GammaValues[16], 1.0);
    // From index 16 upwards the checked values fit steps of 1/8: 1 + 1/8 = 1.125 at index 17, and
    // 1 + 16/8 = 3.0 at index 32.
    EXPECT_DOUBLE_EQ(Pipeline.GammaValues[17], 1.125);
    EXPECT_DOUBLE_EQ(Pipeline.GammaValues[32], 3.0);
    ASSERT_NE(Pipeline.Log10Table, nullptr);
    // The logarithm of 0 is negative infinity, so entry 0 is set to 0.0 as a special case.
    EXPECT_EQ(Pipeline.Log10Table[0], 0.0);
    EXPECT_EQ(Pipeline.Log10Table[255], std::log10(255.0));
    EXPECT_EQ(Pipeline.Log10Table[10], 1.0);
}

// ----------------------------------------------------- release and failure
TEST_F(DeviceInit, UninitialiseReleasesEverything)
{
    {
        ScriptedBus bus;
        auto camera = Camera::Create(bus.PhysicalDeviceObject());
        ASSERT_NE(camera, nullptr);
        // Shows that the allocation tracker sees this camera's memory; without it the empty list
        // after the block would prove nothing.
        EXPECT_FALSE(standin::LiveAllocations().empty());
    }
    EXPECT_TRUE(standin::LiveAllocations().empty());
    // The shared pointers are cleared as well as freed, so that a later camera finds no owner and
    // no stale addresses.
    EXPECT_EQ(Globals.PipelineOwner, nullptr);
    EXPECT_EQ(Pipeline.GainMap, nullptr);
    EXPECT_EQ(Pipeline.ContrastScratch, nullptr);
    EXPECT_EQ(Pipeline.Log10Table, nullptr);
}

// Every allocation of initialisation in turn fails: each time initialisation
// reports no resources and leaves nothing behind, and a later one works.
TEST_F(DeviceInit, EveryAllocationFailureIsCleanedUp)
{
    ScriptedBus bus;
    // The counter is a running total, so a trial run is measured by difference. It spans creation
    // and release, and each number up to it must make creation fail below, which holds only if
    // release allocates nothing.
    const uint64_t before = standin::AllocationsMade();
    {
        auto camera = Camera::Create(bus.PhysicalDeviceObject());
        ASSERT_NE(camera, nullptr);
    }
    const uint64_t allocations = standin::AllocationsMade() - before;
    // Ten slots with three allocations each and eight frames already make 38. The bound keeps the
    // loop below from passing with next to nothing to do.
    ASSERT_GT(allocations, 40u);  // descriptors, URBs, 10 slots x 3, 8 frames, tables

    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // Counts from this call, so n = 1 hits the first allocation of this attempt and n =
        // allocations the last.
        standin::FailAllocationNumber(n);
        NTSTATUS status;
        auto camera = Camera::Create(bus.PhysicalDeviceObject(), &status);
        // Disarmed before the checks, so that a failure which was not reached cannot strike an
        // allocation made later.
        standin::StopFailingAllocations();
        EXPECT_EQ(camera, nullptr);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(standin::LiveAllocations().empty());
        EXPECT_EQ(Globals.PipelineOwner, nullptr);
        // Stop at the first bad round: memory left behind would stay in the list and make the
        // following rounds fail too.
        if (camera != nullptr || !standin::LiveAllocations().empty()) {
            break;
        }
    }
    auto camera = Camera::Create(bus.PhysicalDeviceObject());
    EXPECT_NE(camera, nullptr);
}

// --------------------------------------------------------- second camera
TEST_F(DeviceInit, SecondCameraIsRefusedWhileTheFirstHoldsThePipeline)
{
    ScriptedBus firstBus;
    auto first = Camera::Create(firstBus.PhysicalDeviceObject());
    ASSERT_NE(first, nullptr);
    std::vector<uint8_t> firstBefore(sizeof(CameraExtension));
    // A copy of the raw bytes, so the later comparison covers the whole record and not just
    // selected fields.
    std::memcpy(firstBefore.data(), first->Ext(), sizeof(CameraExtension));
    const PipelineBuffers pipelineBefore = Pipeline;
    const size_t liveBefore = standin::LiveAllocations().size();

    ScriptedBus secondBus;
    NTSTATUS status;
    EXPECT_EQ(Camera::Create(secondBus.PhysicalDeviceObject(), &status), nullptr);
    EXPECT_EQ(status, STATUS_DEVICE_BUSY);
    // The refusal comes before any descriptor is requested, so the second device sees no traffic
    // from the attempt.
    EXPECT_TRUE(secondBus.Descriptors().empty());

    EXPECT_EQ(std::memcmp(firstBefore.data(), first->Ext(), sizeof(CameraExtension)), 0);
    // This compares the pointers and scalars of the structure, not the contents of the buffers
    // they point to.
    EXPECT_EQ(std::memcmp(&pipelineBefore, &Pipeline, sizeof(PipelineBuffers)), 0);
    EXPECT_EQ(Globals.PipelineOwner, first->Ext());
    EXPECT_EQ(standin::LiveAllocations().size(), liveBefore);

    // Once the first camera is gone the second one comes up.
    first.reset();
    // The same bus that was refused is used again, which shows that the refusal left it usable.
    // status still holds STATUS_DEVICE_BUSY here, so the success below must be newly written.
    auto second = Camera::Create(secondBus.PhysicalDeviceObject(), &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
}

// A record that never owned the pipeline releases nothing of the owner's.
TEST_F(DeviceInit, UninitialiseOfANonOwnerTouchesNothing)
{
    ScriptedBus bus;
    auto owner = Camera::Create(bus.PhysicalDeviceObject());
    ASSERT_NE(owner, nullptr);
    const PipelineBuffers pipelineBefore = Pipeline;
    auto stranger = std::make_unique<CameraExtension>();
    // Releasing a record that does not own the pipeline counts as success and not as an error; the
    // owner's buffers and ownership must survive it.
    EXPECT_EQ(AdapterUninitialize(stranger.get()), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&pipelineBefore, &Pipeline, sizeof(PipelineBuffers)), 0);
    EXPECT_EQ(Globals.PipelineOwner, owner->Ext());
}

TEST_F(DeviceInit, InitialisationReportsTheDescriptorSizeAndDeviceObject)
{
    ScriptedBus bus;
    // The record is initialised directly instead of through Camera, so nothing releases it
    // automatically and the test has to call AdapterUninitialize itself.
    auto ext = std::make_unique<CameraExtension>();
    PORT_CONFIGURATION_INFORMATION config{};
    config.PhysicalDeviceObject = bus.PhysicalDeviceObject();
    ASSERT_EQ(AdapterInitialize(ext.get(), &config), STATUS_SUCCESS);
    // Room for the header and one stream entry, as the device offers a single stream.
    EXPECT_EQ(config.StreamDescriptorSize, sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION));
    EXPECT_EQ(ext->PhysicalDeviceObject, bus.PhysicalDeviceObject());
    EXPECT_EQ(AdapterUninitialize(ext.get()), STATUS_SUCCESS);
    EXPECT_TRUE(standin::LiveAllocations().empty());
}

}  // namespace
}  // namespace drivertest
