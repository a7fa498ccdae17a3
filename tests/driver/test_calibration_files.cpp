// The calibration files: their names, the gain map and bad-pixel list moved
// to and from them (whole, short, long, empty and missing files), and the
// bad-pixel detection sequence, step by step and end to end against the
// simulated camera's stuck pixels under the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver/adapter/stream_descriptors.h"
#include "driver/pipeline/bad_pixels.h"
#include "driver/controls/calibration_files.h"
#include "driver/usb/camera_transfers.h"
#include "sim/camera_model.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/streaming_fixture.h"

namespace drivertest {
namespace {

std::string NameFor(ULONG width, const char* extension, ULONG capacity = 64)
{
    // One character more than the capacity, all '#': the last must survive the call. With capacity
    // 0 it is the only character, so that check alone shows that nothing was written.
    std::vector<WCHAR> name(capacity + 1, L'#');
    CalibrationFileName(width, extension, name.data(), capacity);
    EXPECT_EQ(name[capacity], L'#') << "nothing written past the capacity";
    std::string narrow;
    // Bounded by the capacity as well as the terminator: an unterminated name would come back with
    // its '#' filler and fail the comparison.
    for (size_t i = 0; i < capacity && name[i] != 0; ++i) {
        narrow += char(name[i]);
    }
    return narrow;
}

TEST(CalibrationFileName, FollowsTheWidthWithTheUserFileForOthers)
{
    for (ULONG width : {640u, 800u, 1024u, 1280u, 1600u, 2048u, 2592u}) {
        EXPECT_EQ(NameFor(width, "dat"), "\\SystemRoot\\KSTX_" + std::to_string(width) + ".dat");
    }
    // 1281 lies one past a listed width, so a width has to match exactly and is not rounded to a
    // near one.
    for (ULONG width : {0u, 1000u, 1281u, 4096u}) {
        EXPECT_EQ(NameFor(width, "bpt"), "\\SystemRoot\\KSTX_user.bpt") << width;
    }
    EXPECT_EQ(NameFor(640, ".bpt"), "\\SystemRoot\\KSTX_640.bpt") << "the dot may come with the extension";
    const std::string full = "\\SystemRoot\\KSTX_1024.dat";
    // The full name has 25 characters: a capacity of 26 holds it with its terminator, while 25
    // would have to cut something and gives an empty name instead.
    EXPECT_EQ(NameFor(1024, "dat", ULONG(full.size() + 1)), full) << "exactly fits with its terminator";
    EXPECT_EQ(NameFor(1024, "dat", ULONG(full.size())), "") << "a name that does not fit comes back empty";
    EXPECT_EQ(NameFor(1024, "dat", 0), "") << "no room at all: nothing written";
}

// A camera on the fake device, initialised: the pipeline buffers exist and
// the command block goes to a device that records it.
class CalibrationFileTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        usb_ = std::make_unique<FakeCameraOnBus>(3);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        camera_ = Camera::Create(usb_->bus.PhysicalDeviceObject(), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The camera was created on the fake bus, so it has to go before the bus does.
        camera_.reset();
        usb_.reset();
        DriverTest::TearDown();
    }

    CameraExtension* ext() { return camera_->Ext(); }
    std::string PathOf(const std::string& name) { return systemRoot_ + "/" + name; }
    // ASSERT needs a function returning void and leaves only this helper; the calling test goes on
    // after a failure.
    void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    std::vector<uint8_t> ReadFile(const std::string& name)
    {
        std::ifstream in(PathOf(name), std::ios::binary);
        // A missing file also reads as an empty vector, so it is recorded as a failure here;
        // otherwise a test that expects an empty file would pass without one.
        EXPECT_TRUE(in.good()) << name << " missing";
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // Fills the whole map, not just one frame, so that a write past the frame's entries shows up
    // against the fill value.
    void FillGainMap(int16_t value) { std::fill(Pipeline.GainMap, Pipeline.GainMap + kGainMapEntries, value); }
    // Takes each block sent so far as one CameraCommand without looking at its size, so tests
    // using this must send nothing shorter. The detection test relies on the newest command being
    // last.
    std::vector<CameraCommand> CommandsSent()
    {
        std::vector<CameraCommand> commands;
        for (const auto& [endpoint, block] : usb_->device.OutBlocks()) {
            CameraCommand command;
            std::memcpy(&command, block.data(), sizeof command);
            commands.push_back(command);
        }
        return commands;
    }

    std::unique_ptr<FakeCameraOnBus> usb_;
    std::unique_ptr<Camera> camera_;
};

// Gain g of pixel k, spanning the whole signed range.
int16_t PatternGain(uint32_t k)
{
    // The product wraps at 32 bits and its upper half is the gain: k = 1 gives 0x9E3779B1, so
    // 0x9E37, which is -25033 as a signed word.
    return int16_t(uint16_t(k * 2654435761u >> 16));
}

TEST_F(CalibrationFileTest, GainMapRoundTripsAsLittleEndianWords)
{
    constexpr ULONG W = 640, H = 480;
    for (uint32_t k = 0; k < W * H; ++k) {
        Pipeline.GainMap[k] = PatternGain(k);
    }
    // A marker just past the frame, at entry 307200. The file size of 2 * 307200 = 614400 bytes
    // shows that it was not saved, and the zero at the end that nothing was loaded over it.
    Pipeline.GainMap[W * H] = 1234;
    SaveGainMap(W, H);

    const std::vector<uint8_t> file = ReadFile("KSTX_640.dat");
    ASSERT_EQ(file.size(), 614400u);
    for (uint32_t k : {0u, 1u, 1000u, W * H - 1}) {
        // Unsigned, so that the shift gives the plain high byte for negative gains too: entry 1 is
        // stored as 0x37, 0x9E.
        const uint16_t g = uint16_t(PatternGain(k));
        EXPECT_EQ(file[2 * k], g & 0xFF) << k;
        EXPECT_EQ(file[2 * k + 1], g >> 8) << k;
    }

    // Clears the saved values, so the pattern found afterwards can only come from the file.
    FillGainMap(0);
    LoadGainMap(W, H);
    for (uint32_t k = 0; k < W * H; ++k) {
        ASSERT_EQ(Pipeline.GainMap[k], PatternGain(k)) << k;
    }
    EXPECT_EQ(Pipeline.GainMap[W * H], 0) << "entries past the frame are not read";
}

// One gain file and the map expected after loading it. An entry below fromFile has the file's
// gain, else one below unitGains is 64, else it keeps its old value.
struct GainFileCase {
    const char* name;
    ULONG width, height;
    long fileBytes;      // -1: no file
    uint32_t fromFile;   // leading entries taken from the file
    uint32_t unitGains;  // leading entries set to 64 (no file)
};

class GainFileTest : public CalibrationFileTest, public ::testing::WithParamInterface<GainFileCase> {};

// Entries the file does not reach keep the value they had (7 here); with no
// file the frame's entries become unit gains and nothing past it changes.
TEST_P(GainFileTest, LoadFillsWhatTheFileHolds)
{
    const GainFileCase& c = GetParam();
    const std::string name = "KSTX_" + std::to_string(c.width) + ".dat";
    // An empty file (0 bytes) is still written; only -1 leaves the file out. The two must load
    // differently.
    if (c.fileBytes >= 0) {
        std::vector<uint8_t> bytes(size_t(c.fileBytes));
        // Comparing i + 1 with the size keeps the loop from running on an empty vector, where
        // size() - 1 would wrap around.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const uint16_t g = uint16_t(PatternGain(uint32_t(i / 2)));
            bytes[i] = uint8_t(g);
            bytes[i + 1] = uint8_t(g >> 8);
        }
        WriteFile(name, bytes);
    }
    // 7 differs from the unit gain 64, so untouched entries can be told from those filled in for a
    // missing file.
    FillGainMap(7);
    LoadGainMap(c.width, c.height);
    const uint32_t frameEntries = c.width * c.height;
    // Looks 16 entries past the frame to catch a load that runs over; the map must be at least
    // that much larger than the largest frame used here, 786432 entries.
    for (uint32_t k = 0; k < frameEntries + 16; ++k) {
        const int16_t expected = k < c.fromFile ? PatternGain(k) : k < c.unitGains ? 64 : 7;
        ASSERT_EQ(Pipeline.GainMap[k], expected) << k;
    }
}

// Truncated: 1000 bytes are 500 words, so entry 499 comes from the file and entry 500 stays 7.
// Oversized: the frame takes 480000 words, 960000 bytes, and the 100 bytes after them are ignored.
// Empty leaves all entries at 7, whereas Missing sets 1024 * 768 = 786432 of them to 64.
INSTANTIATE_TEST_SUITE_P(Files, GainFileTest,
                         ::testing::Values(GainFileCase{"Truncated", 1024, 768, 1000, 500, 0},
                                           GainFileCase{"Oversized", 800, 600, 960000 + 100, 480000, 0},
                                           GainFileCase{"Empty", 640, 480, 0, 0, 0},
                                           GainFileCase{"Missing", 1024, 768, -1, 0, 786432}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationFileTest, WidthsWithoutTheirOwnFileShareTheUserFiles)
{
    // 1000 is not a width with its own file. The frame has 500000 entries, hence 1000000 bytes in
    // the file and 499999 as the last index checked.
    for (uint32_t k = 0; k < 1000 * 500; ++k) {
        Pipeline.GainMap[k] = PatternGain(k);
    }
    SaveGainMap(1000, 500);
    EXPECT_EQ(ReadFile("KSTX_user.dat").size(), 1000000u);
    FillGainMap(0);
    LoadGainMap(1000, 500);
    EXPECT_EQ(Pipeline.GainMap[499999], PatternGain(499999));

    ext()->BadPixelList[0] = {3, 4};
    ext()->BadPixelCount = 1;
    SaveBadPixels(ext(), 1000);
    // One record is four bytes: x, then y, each with its low byte first.
    EXPECT_EQ(ReadFile("KSTX_user.bpt"), (std::vector<uint8_t>{3, 0, 4, 0}));
    // With an error code, exists() reports a failure as false instead of throwing out of the test.
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(PathOf("KSTX_1000.dat"), ignored));
}

// A size beyond the map moves the map's entries only; a size of no pixels
// moves none, and without a file writes no unit gains either.
TEST_F(CalibrationFileTest, GainMapSizesBeyondTheMapOrOfNoPixels)
{
    for (uint32_t k = 0; k < kGainMapEntries; ++k) {
        Pipeline.GainMap[k] = PatternGain(k);
    }
    // This size has 5038848 pixels, more than the map has entries; the file must stop at the map's
    // end, two bytes for each entry, rather than run on into other memory.
    SaveGainMap(2592, 1944);
    EXPECT_EQ(ReadFile("KSTX_2592.dat").size(), 2 * size_t(kGainMapEntries));
    FillGainMap(7);
    LoadGainMap(2592, 1944);
    // The last entry shows that the load reaches the end of the map, although the frame size goes
    // beyond it.
    EXPECT_EQ(Pipeline.GainMap[kGainMapEntries - 1], PatternGain(kGainMapEntries - 1));

    FillGainMap(7);
    // Zero pixels limit the unit gains for a missing file to zero entries, so even the first one
    // keeps its 7.
    LoadGainMap(0, 0);
    EXPECT_EQ(Pipeline.GainMap[0], 7);
}

TEST_F(CalibrationFileTest, BadPixelListRoundTripsAsLittleEndianPairs)
{
    ext()->BadPixelList[0] = {2, 3};
    // Four different bytes, so swapped bytes or swapped coordinates would show. x = 4660 also lies
    // outside a 640 pixel row: saving and loading keep entries as they are, without checking them
    // against the frame.
    ext()->BadPixelList[1] = {0x1234, 0x0102};
    ext()->BadPixelList[2] = {639, 477};
    ext()->BadPixelList[3] = {9, 9};  // past the count: not written
    ext()->BadPixelCount = 3;
    SaveBadPixels(ext(), 640);
    EXPECT_EQ(ReadFile("KSTX_640.bpt"),
              (std::vector<uint8_t>{2, 0, 3, 0, 0x34, 0x12, 0x02, 0x01, 0x7F, 0x02, 0xDD, 0x01}));

    // Clears the fourth entry too, which still holds {9, 9}; its staying 0 then shows that the
    // load stopped after three records.
    std::memset(ext()->BadPixelList, 0, 4 * sizeof(BadPixelEntry));
    ext()->BadPixelCount = 0;
    LoadBadPixels(ext(), 640);
    ASSERT_EQ(ext()->BadPixelCount, 3u);
    EXPECT_EQ(ext()->BadPixelList[1].x, 0x1234);
    EXPECT_EQ(ext()->BadPixelList[1].y, 0x0102);
    EXPECT_EQ(ext()->BadPixelList[2].x, 639);
    EXPECT_EQ(ext()->BadPixelList[3].x, 0) << "nothing read past the file";

    // Saving over the 12 byte file from before also shows that old contents are cut off, not left
    // behind a shorter list.
    ext()->BadPixelCount = 0;
    SaveBadPixels(ext(), 640);
    EXPECT_TRUE(ReadFile("KSTX_640.bpt").empty()) << "an empty list writes an empty file";
}

// A bad-pixel file, given by its length alone, and the number of entries expected from it at four
// bytes each.
struct BadPixelFileCase {
    const char* name;
    long fileBytes;  // -1: no file
    ULONG count;
};

class BadPixelFileTest : public CalibrationFileTest, public ::testing::WithParamInterface<BadPixelFileCase> {};

// Whole records only, at most 100,000 of them; an empty or missing file is
// an empty list whatever the count was before.
TEST_P(BadPixelFileTest, LoadCountsTheWholeRecords)
{
    const BadPixelFileCase& c = GetParam();
    if (c.fileBytes >= 0) {
        std::vector<uint8_t> bytes(size_t(c.fileBytes));
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Record r gets the bytes r, r + 1, r + 2, r + 3, each cut to 8 bits, so its x can be
            // worked out from the index alone.
            bytes[i] = uint8_t(i / 4 + i % 4);
        }
        WriteFile("KSTX_800.bpt", bytes);
    }
    // A count other than 0 beforehand, so the cases expecting 0 pass only if the load sets it.
    ext()->BadPixelCount = 5;
    LoadBadPixels(ext(), 800);
    EXPECT_EQ(ext()->BadPixelCount, c.count);
    if (c.count > 0) {
        const size_t last = c.count - 1;
        // TenBytes: two records and two bytes left over; the last, r = 1, has x = 0x0201.
        // Oversized: 400004 bytes are 100001 records, cut to 100000; the last, r = 99999, has the
        // low byte 0x9F and so x = 0xA09F.
        EXPECT_EQ(ext()->BadPixelList[last].x, uint16_t(uint8_t(last) | uint8_t(last + 1) << 8));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, BadPixelFileTest,
                         ::testing::Values(BadPixelFileCase{"Missing", -1, 0}, BadPixelFileCase{"Empty", 0, 0},
                                           BadPixelFileCase{"TenBytes", 10, 2},
                                           BadPixelFileCase{"Oversized", 400004, 100000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read error keeps the list before and its count; the next read that
// succeeds loads the file.
TEST_F(CalibrationFileTest, BadPixelReadErrorKeepsTheListBefore)
{
    ext()->BadPixelList[0] = {7, 8};
    ext()->BadPixelCount = 1;
    // 40 bytes make ten records whose coordinates are all 0x1111, easy to tell from the {7, 8}
    // already listed.
    WriteFile("KSTX_800.bpt", std::vector<uint8_t>(40, 0x11));
    // Only the next read fails, so the second load below can succeed with the same file.
    standin::FailFileReads(1);
    LoadBadPixels(ext(), 800);
    EXPECT_EQ(ext()->BadPixelCount, 1u);
    EXPECT_EQ(ext()->BadPixelList[0].x, 7);
    EXPECT_EQ(ext()->BadPixelList[0].y, 8);
    // No part of the file may reach the list when the read fails, not even behind the entries in
    // use.
    EXPECT_EQ(ext()->BadPixelList[1].x, 0);

    LoadBadPixels(ext(), 800);
    EXPECT_EQ(ext()->BadPixelCount, 10u);
    EXPECT_EQ(ext()->BadPixelList[0].x, 0x1111);
}

// A folder in the file's place cannot be replaced, even by root: the file
// is not written and the folder stays; a later load finds no list there.
TEST_F(CalibrationFileTest, CalibrationFileThatCannotBeCreatedIsLeftAlone)
{
    ASSERT_TRUE(std::filesystem::create_directory(PathOf("KSTX_640.bpt")));
    ext()->BadPixelList[0] = {3, 4};
    ext()->BadPixelCount = 1;
    SaveBadPixels(ext(), 640);
    // The failed attempt is still recorded, once, with stored false: the save did try, and did not
    // try again.
    const std::vector<standin::FileWrite> writes = standin::FileWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_FALSE(writes[0].stored);
    EXPECT_TRUE(std::filesystem::is_directory(PathOf("KSTX_640.bpt")));
    EXPECT_EQ(ext()->BadPixelCount, 1u) << "the list stays in use";

    // Unlike a failed read, which keeps the old list, a file that cannot be opened counts as
    // missing and empties it.
    LoadBadPixels(ext(), 640);
    EXPECT_EQ(ext()->BadPixelCount, 0u);
}

// The sequence frame by frame on a planted frame: exposure 4000 after the
// first frame, detection on the sixth (the list and its file), the exposure
// restored and the request ended on the eighth.
TEST_F(CalibrationFileTest, DetectionSequenceStepByStep)
{
    // The pixel offsets below and the file name KSTX_1280.bpt depend on this width, which holds
    // here without a stream being opened.
    ASSERT_EQ(ext()->FrameWidth, 1280u);
    std::vector<uint8_t> raw(kRawFrameBytes, 100);
    // Against an even background of 100, one pixel too bright at x 10, y 10 and one too dark at x
    // 20, y 30: both kinds must be found.
    raw[10 * 1280 + 10] = 200;
    raw[30 * 1280 + 20] = 0;
    raw[1 * 1280 + 5] = 0;  // row 1 is never examined
    LockCommandBlock(ext());
    // A value unlike the forced 4000, so that saving and restoring it can be seen. The block is
    // changed only with its lock held.
    ext()->CommandBlock.Exposal = 250;
    UnlockCommandBlock(ext());
    ext()->BadPixelRequest = 1;
    // Both requests are pending at once: the sixth step has to clear this one together with its
    // detection, while the bad-pixel request stays until the eighth.
    ext()->WhiteBalanceRequest = 1;

    for (int frame = 1; frame <= 8; ++frame) {
        SCOPED_TRACE(frame);
        // Comparing with the count before the step shows what this step alone sent.
        const size_t sentBefore = CommandsSent().size();
        BadPixelStep(raw.data(), ext());
        const std::vector<CameraCommand> sent = CommandsSent();
        // The countdown starts at 9 and drops by one a frame: 8 after the first, 3 after the
        // sixth, 2 after the seventh. The eighth sets it back to 9, ready for the next request.
        EXPECT_EQ(ext()->BadPixelCountdown, frame == 8 ? 9 : 9 - frame);
        if (frame == 1 || frame == 8) {
            ASSERT_EQ(sent.size(), sentBefore + 1);
            // The first step sends the long exposure and the eighth the saved one; the steps
            // between must send nothing, as each command would be one more change to the camera's
            // settings.
            EXPECT_EQ(sent.back().Exposal, frame == 1 ? 4000u : 250u);
            EXPECT_EQ(sent.back().Opcode, kOpcodeSettings);
        } else {
            EXPECT_EQ(sent.size(), sentBefore);
        }
        EXPECT_EQ(ext()->WhiteBalanceRequest, frame < 6 ? 1u : 0u);
        EXPECT_EQ(ext()->BadPixelCount, frame < 6 ? 0u : 2u);
        EXPECT_EQ(ext()->BadPixelRequest, frame < 8 ? 1u : 0u);
    }
    EXPECT_EQ(ext()->SavedExposal, 250u);
    EXPECT_EQ(ext()->CommandBlock.Exposal, 250u);
    // The entries follow the rows of the frame, so the pixel in row 10 comes before the one in row
    // 30, in the list and in the file.
    EXPECT_EQ(ext()->BadPixelList[0].x, 10);
    EXPECT_EQ(ext()->BadPixelList[0].y, 10);
    EXPECT_EQ(ext()->BadPixelList[1].x, 20);
    EXPECT_EQ(ext()->BadPixelList[1].y, 30);
    EXPECT_EQ(ReadFile("KSTX_1280.bpt"), (std::vector<uint8_t>{10, 0, 10, 0, 20, 0, 30, 0}));
}

// ------------------------------------------------ against the camera model
// The pin streams 1280 x 1024 from the simulated camera under the manual
// clock: the test emits each frame, runs its work item and lets the
// delivery timer return the request.
class DetectionOnCameraTest : public DriverTest {
protected:
    DetectionOnCameraTest() : DriverTest(standin::ClockMode::Manual) {}
    void SetUp() override
    {
        DriverTest::SetUp();
        Globals.AutoExposureCountdown = 1;
        Globals.SendCommandPending = 0;
        standin::UsbBusOptions bus;
        // Completions run in the test's own thread, so once a frame is emitted its work item is
        // already queued for RunWorkItems.
        bus.inlineCompletion = true;
        bus.pendFraction = 0;
        rig_ = std::make_unique<sim::CameraOnBus>(sim::CameraOptions{}, bus);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        camera_ = Camera::Create(rig_->bus.PhysicalDeviceObject(), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        const KS_DATAFORMAT_VIDEOINFOHEADER format = streamtest::VideoFormat(1280, 1024);
        stream_ = camera_->device->OpenStream(0, &format.DataFormat, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(stream_->IndicateMasterClock(&clock_), STATUS_SUCCESS);
        ASSERT_EQ(stream_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        // The reader thread fills its slots on its own after PAUSE; waiting for all of them means
        // that the first frame finds reads to complete.
        ASSERT_TRUE(rig_->bus.WaitForPendingIn(sim::kFrameEndpoint, kReadSlotCount));
        ASSERT_EQ(stream_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed, and then there may be no stream to
        // stop.
        if (stream_ != nullptr) {
            standin::RunWorkItems();
            stream_->SetState(KSSTATE_STOP);
            EXPECT_EQ(stream_->Close(), STATUS_SUCCESS);
        }
        // The stream was given the address of clock_ and runs on the camera, which in turn runs on
        // the rig's bus, so they go in this order.
        stream_.reset();
        camera_.reset();
        rig_.reset();
        DriverTest::TearDown();
    }

    // One frame through the whole path; returns its frame number.
    uint64_t ProcessOneFrame()
    {
        // Submitted before the frame is emitted, so a request is waiting when the frame has been
        // processed.
        auto request = stream_->SubmitRead(1280 * 1024 * 3);
        // Read before EmitFrame, while it still names the frame about to be sent; the caller needs
        // it to render the same frame again.
        const uint64_t number = rig_->camera.NextFrameNumber();
        EXPECT_TRUE(rig_->camera.EmitFrame());
        EXPECT_TRUE(rig_->bus.WaitForPendingIn(sim::kFrameEndpoint, kReadSlotCount));
        // Exactly one work item for each frame: none would mean an incomplete frame, two that more
        // than this frame was queued.
        EXPECT_EQ(standin::RunWorkItems(), 1u);
        // A full frame period lets the delivery timer come due, and the request completes within
        // this call.
        standin::AdvanceClock(streamtest::kPeriod);
        EXPECT_TRUE(request->completed);
        EXPECT_EQ(request->status, STATUS_SUCCESS);
        return number;
    }
    CameraExtension* ext() { return camera_->Ext(); }

    std::unique_ptr<sim::CameraOnBus> rig_;
    std::unique_ptr<Camera> camera_;
    standin::MasterClock clock_;
    std::unique_ptr<standin::Stream> stream_;
};

TEST_F(DetectionOnCameraTest, FindsTheStuckPixelsAtTheForcedExposure)
{
    // Starts half a period in, so the whole-period steps that follow end midway between period
    // boundaries (125000, 375000, 625000) and never exactly on one.
    standin::AdvanceClock(streamtest::kHalfPeriod);
    ULONG request = 1;
    ASSERT_EQ(camera_->device->SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 30, &request, 4), STATUS_SUCCESS);

    for (int frame = 1; frame <= 8; ++frame) {
        SCOPED_TRACE(frame);
        const uint64_t number = ProcessOneFrame();
        const uint32_t exposal = rig_->camera.Settings().frame.exposal;
        // The first frame is still taken at the old exposure; processing it sends 4000, which
        // holds for the later frames until the eighth puts back the 100 from before.
        EXPECT_EQ(exposal, frame < 8 ? 4000u : 100u) << "the camera's exposure after the frame";
        if (frame == 6) {
            // The sixth frame, rendered at exposure 4000, is the one analysed.
            const std::vector<uint8_t> rendered = rig_->camera.RenderFrame(number);
            // The rendered frame goes into a buffer of the full raw size, with zeros after its
            // end. The camera is still at 4000 here, so rendering again gives the picture that the
            // driver analysed.
            std::vector<uint8_t> frameBuffer(kRawFrameBytes);
            std::copy(rendered.begin(), rendered.end(), frameBuffer.begin());
            // DetectBadPixels is given no capacity, so the list has room for the largest count.
            std::vector<BadPixelEntry> expected(kMaxBadPixels);
            // The same detection run on the test's own copy shows that the frame reached the
            // driver whole and at the right exposure; the stuck pixels below check the detection
            // itself.
            const uint32_t count = DetectBadPixels(1280, 1024, frameBuffer.data(), expected.data());
            // Stops the test on a mismatch, since count also bounds the reads of the driver's list
            // below.
            ASSERT_EQ(ext()->BadPixelCount, count);
            for (uint32_t i = 0; i < count; ++i) {
                ASSERT_EQ(ext()->BadPixelList[i].x, expected[i].x) << i;
                ASSERT_EQ(ext()->BadPixelList[i].y, expected[i].y) << i;
            }
            for (const sim::StuckPixel& stuck : sim::kStuckPixels) {
                if (stuck.value != 0) {
                    continue;  // stuck bright reads like its saturated neighbours
                }
                const bool listed =
                    std::any_of(ext()->BadPixelList, ext()->BadPixelList + count,
                                [&](const BadPixelEntry& e) { return e.x == stuck.x && e.y == stuck.y; });
                EXPECT_TRUE(listed) << "stuck dark pixel " << stuck.x << "," << stuck.y;
            }
            // Opened at its end, so the position is the file's size. For a missing file tellg
            // gives -1, which becomes a huge size and fails the comparison.
            std::ifstream file(systemRoot_ + "/KSTX_1280.bpt", std::ios::binary | std::ios::ate);
            EXPECT_EQ(size_t(file.tellg()), count * sizeof(BadPixelEntry));
        } else if (frame < 6) {
            EXPECT_EQ(ext()->BadPixelCount, 0u);
        }
    }
    // Starts at 7 so that the 0 expected below has to come from the driver.
    ULONG readBack = 7;
    ASSERT_EQ(camera_->device->GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, 30, &readBack, 4), STATUS_SUCCESS);
    EXPECT_EQ(readBack, 0u) << "the sequence ended its request";
    EXPECT_EQ(ext()->BadPixelCountdown, 9);
    // The driver's own command block must agree with the exposure that the camera reported after
    // the last frame.
    const uint32_t exposalAfter = ext()->CommandBlock.Exposal;
    EXPECT_EQ(exposalAfter, 100u);
}

}  // namespace
}  // namespace drivertest
