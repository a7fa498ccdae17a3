// The frame work item: which stages run, in which order, on which switches,
// and what becomes of the request. Expected images are built by calling the
// same stages directly on the raw frame: with the settings at their defaults
// the raw stages leave the frame as it is, so the capture buffer must equal
// the chosen demosaic followed by border repair.
#include <cstring>

#include "driver/pipeline/border_repair.h"
#include "driver/pipeline/color_tone.h"
#include "driver/pipeline/demosaic_monochrome.h"
#include "driver/pipeline/demosaic_standard.h"
#include "driver/pipeline/flat_field.h"
#include "driver/pipeline/refined_demosaic.h"
#include "driver/pipeline/white_balance.h"
#include "tests/driver/streaming_fixture.h"

namespace streamtest {
namespace {

constexpr uint32_t W = 640;
constexpr uint32_t H = 480;
constexpr uint32_t kImage = W * H * 3;

enum class Family { Standard, Monochrome, Refined };

// Expects the frame as the raw stages leave it and makes the picture a 24-bit capture buffer must
// then hold. videoModel picks the variant within the standard and monochrome families, and the
// border repair gets it in all three.
std::vector<uint8_t> ExpectedImage(const std::vector<uint8_t>& raw, Family family, uint8_t videoModel)
{
    // The vector zeroes the room after the copied frame, so the demosaic never reads bytes of
    // unknown value. raw must not be longer than kRawFrameBytes, since memcpy does not check.
    std::vector<uint8_t> frame(kRawFrameBytes);
    std::memcpy(frame.data(), raw.data(), raw.size());
    std::vector<uint8_t> rgb(kImage);
    if (family == Family::Refined) {
        std::vector<uint8_t> workspace(kRefinedWorkspaceBytes);
        RefinedDemosaic(frame.data(), rgb.data(), W, H, workspace.data());
    } else if (family == Family::Monochrome) {
        SelectMonochromeDemosaic(videoModel)(W, H, rgb.data(), frame.data());
    } else {
        SelectStandardDemosaic(videoModel)(W, H, rgb.data(), frame.data());
    }
    RepairBorders(W, H, rgb.data(), videoModel, 3);
    return rgb;
}

class FrameProcessingTest : public ManualStreamTest {
protected:
    void SetUp() override
    {
        ManualStreamTest::SetUp();
        ASSERT_TRUE(Open(LONG(W), LONG(H)));
        StartRunning(false);
    }
    // Sends the frame for a new request and runs its job.
    std::shared_ptr<standin::ReadRequest> Process(const std::vector<uint8_t>& raw, uint32_t bytes = kImage)
    {
        // The request has to be waiting before the frame arrives, because the job pairs the frame
        // with a waiting request. bytes sets the buffer size, so a test can offer one that is too
        // small.
        auto request = Submit(bytes);
        SendFrame(raw, W, H);
        EXPECT_EQ(standin::RunWorkItems(), 1u);
        return request;
    }
    // The ring of processed frames has five slots. Adding 5 keeps the difference from going
    // negative once the write index has wrapped: write 1 and read 4 give (1 - 4 + 5) % 5 = 2.
    // Equal indices count as empty.
    size_t ProcessedReady() { return size_t((Ext()->ReadyWrite - Ext()->ReadyRead + 5) % 5); }
};

struct DemosaicCase {
    ULONG clearView, bwPreview;
    uint8_t videoModel;
    Family family;
};

class DemosaicChoiceTest : public FrameProcessingTest, public ::testing::WithParamInterface<DemosaicCase> {};

TEST_P(DemosaicChoiceTest, WritesTheChosenDemosaicIntoTheCaptureBuffer)
{
    const DemosaicCase& c = GetParam();
    Ext()->ClearView = c.clearView;
    Ext()->BWPreview = c.bwPreview;
    Ext()->VideoModel = c.videoModel;
    const std::vector<uint8_t> raw = PatternFrame(W, H, 3);
    auto request = Process(raw);

    EXPECT_EQ(ProcessedReady(), 1u) << "parked for the delivery timer, not completed";
    EXPECT_FALSE(request->completed);
    EXPECT_TRUE(request->buffer == ExpectedImage(raw, c.family, c.videoModel));
}

// clearView comes first: the last row also sets bwPreview and still gets the refined family.
// Models 0 and 7 lie outside the 1 to 3 of the other rows; the selectors must still return a
// function for them, since ExpectedImage calls the result unchecked.
INSTANTIATE_TEST_SUITE_P(
    Switches, DemosaicChoiceTest,
    ::testing::Values(DemosaicCase{0, 0, 1, Family::Standard}, DemosaicCase{0, 0, 2, Family::Standard},
                      DemosaicCase{0, 0, 3, Family::Standard}, DemosaicCase{0, 0, 7, Family::Standard},
                      DemosaicCase{0, 1, 1, Family::Monochrome}, DemosaicCase{0, 1, 2, Family::Monochrome},
                      DemosaicCase{0, 1, 3, Family::Monochrome}, DemosaicCase{0, 1, 0, Family::Monochrome},
                      DemosaicCase{1, 0, 1, Family::Refined}, DemosaicCase{1, 1, 3, Family::Refined}));

// The n-th floating point save of a frame's stages fails (the default
// settings bracket three): the frame is dropped and counted, never parked
// half done, and its request takes the next frame whole.
class UnsavedStageTest : public FrameProcessingTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(UnsavedStageTest, AFrameWithAStageNotRunIsDroppedAndItsRequestTakesTheNext)
{
    // The only request of this test, so the second frame can fill it only if the dropped frame
    // gave it back.
    auto request = Submit(kImage);
    standin::FailFloatingPointSave(GetParam());
    SendFrame(PatternFrame(W, H, 5), W, H);
    ASSERT_EQ(standin::RunWorkItems(), 1u);
    EXPECT_EQ(ProcessedReady(), 0u);
    EXPECT_FALSE(request->completed);
    EXPECT_EQ(Ext()->FramesNotProcessed, 1);

    const std::vector<uint8_t> raw = PatternFrame(W, H, 6);
    SendFrame(raw, W, H);
    ASSERT_EQ(standin::RunWorkItems(), 1u);
    EXPECT_EQ(ProcessedReady(), 1u);
    EXPECT_TRUE(request->buffer == ExpectedImage(raw, Family::Standard, Ext()->VideoModel));
    EXPECT_EQ(Ext()->FramesNotProcessed, 1);
}

INSTANTIATE_TEST_SUITE_P(SaveThatFails, UnsavedStageTest, ::testing::Values(1u, 2u, 3u));

TEST_F(FrameProcessingTest, RefinedWorkspaceIsTakenOnceOrTheFrameStaysUndemosaiced)
{
    Ext()->ClearView = 1;
    const std::vector<uint8_t> raw = PatternFrame(W, H, 4);

    auto starved = Submit(kImage);
    // A recognisable fill, so that any byte written by a demosaic that has no workspace shows.
    std::memset(starved->buffer.data(), 0xAB, kImage);
    SendFrame(raw, W, H);
    // Armed after the frame is sent, so that allocation 1 is the first one the job itself asks
    // for, the refined workspace.
    standin::FailAllocationNumber(1);
    ASSERT_EQ(standin::RunWorkItems(), 1u);
    standin::StopFailingAllocations();
    EXPECT_EQ(Pipeline.RefinedWorkspace, nullptr);
    EXPECT_TRUE(std::all_of(starved->buffer.begin(), starved->buffer.end(), [](uint8_t b) { return b == 0xAB; }));

    auto first = Process(raw);
    uint8_t* workspace = Pipeline.RefinedWorkspace;
    ASSERT_NE(workspace, nullptr);
    auto second = Process(raw);
    EXPECT_EQ(Pipeline.RefinedWorkspace, workspace) << "kept between frames";
    EXPECT_TRUE(second->buffer == ExpectedImage(raw, Family::Refined, 1));
}

TEST_F(FrameProcessingTest, OtherBitDepthsGetTheRawBytes)
{
    Close();
    ASSERT_TRUE(Open(VideoFormat(LONG(W), LONG(H), kPeriod, 8, W * H)));
    StartRunning(false);
    const std::vector<uint8_t> raw = PatternFrame(W, H, 5);
    auto request = Process(raw, W * H);
    EXPECT_TRUE(request->buffer == raw);
}

TEST_F(FrameProcessingTest, SmallerBufferIsReturnedUnfilledAndTheRingMovesOn)
{
    auto small = Process(PatternFrame(W, H, 6), kImage - 1);
    ExpectReturned(*small, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(std::all_of(small->buffer.begin(), small->buffer.end(), [](uint8_t b) { return b == 0; }));
    // The raw frame counts as done although its request got no picture: the index stands at 7
    // before the first frame and is now 0. With WorkPending back at 0 the next frame can queue its
    // own job.
    EXPECT_EQ(Ext()->RawDoneIndex, 0);
    EXPECT_EQ(Ext()->WorkPending, 0);

    auto next = Process(PatternFrame(W, H, 7));
    EXPECT_EQ(ProcessedReady(), 1u);
}

TEST_F(FrameProcessingTest, StoppedStreamReturnsTheRequestWithoutProcessing)
{
    auto request = Submit(kImage);
    SendFrame(PatternFrame(W, H, 8), W, H);
    ASSERT_EQ(standin::PendingWorkItems(), 1u);
    // Under the manual clock the job cannot run while the stop waits for it:
    // the stop says so rather than carrying on as if the run had ended.
    EXPECT_EQ(stream_->SetState(KSSTATE_STOP), STATUS_IO_TIMEOUT);
    EXPECT_TRUE(OneViolationMentioning({"the driver logged an error", "0xC0040009", "value 1"}));
    EXPECT_FALSE(request->completed) << "taken for the job, so not in a ring";
    // The late job finds the stream stopped, hands the request back and leaves the raw ring alone:
    // RawDoneIndex keeps its starting 7, where a processed first frame would have made it 0.
    ASSERT_EQ(standin::RunWorkItems(), 1u);
    ExpectReturned(*request);
    EXPECT_EQ(Ext()->RawDoneIndex, 7);
    EXPECT_EQ(Ext()->WorkPending, 0);
}

TEST_F(FrameProcessingTest, AutoExposureRunsEverySecondFrameAndSendsTheBlock)
{
    Ext()->AutoExposure = 1;
    const std::vector<uint8_t> dark(W * H, 0);
    std::vector<size_t> sent;
    size_t before = CommandsSent().size();
    for (int frame = 0; frame < 4; ++frame) {
        Process(dark);
        const size_t now = CommandsSent().size();
        sent.push_back(now - before);
        before = now;
    }
    EXPECT_EQ(sent, (std::vector<size_t>{1, 0, 1, 0}));
    EXPECT_GT(CommandsSent().back().Exposal, 100u) << "a dark frame asks for more exposure";
    EXPECT_EQ(CommandsSent().back().Exposal, Ext()->CommandBlock.Exposal);
}

TEST_F(FrameProcessingTest, WhiteBalanceIsServedOnceAndHoldsBackAutoExposure)
{
    Ext()->AutoExposure = 1;
    Ext()->WhiteBalanceRequest = 1;
    // A uniform 200, with the red sites on even rows and columns at half of it. Matching the other
    // channels takes a gain of 200 / 100 = 2, so the red table maps 100 to 200.
    std::vector<uint8_t> raw(W * H, 200);
    for (uint32_t y = 0; y < H; y += 2) {
        for (uint32_t x = 0; x < W; x += 2) {
            raw[y * W + x] = 100;  // red sites
        }
    }
    const size_t before = CommandsSent().size();
    Process(raw);
    EXPECT_EQ(Ext()->WhiteBalanceRequest, 0u);
    EXPECT_EQ(Pipeline.RedLut[100], 200) << "red is scaled up to the other channels";
    EXPECT_EQ(Pipeline.GreenLut[200], 200);
    // This is the stream's first frame, one on which auto exposure alone would have sent a
    // command, as the test above shows.
    EXPECT_EQ(CommandsSent().size(), before) << "no exposure step on the white-balance frame";
}

TEST_F(FrameProcessingTest, BadPixelsAreCorrectedInTheRequestedWindowEvenWhenCentred)
{
    // The list holds sensor positions of the requested window (HOffset,
    // VOffset), not of the centred one the camera was sent.
    Ext()->HOffset = 100;
    Ext()->VOffset = 50;
    Ext()->OffsetMid = 1;
    // The centred window that goes to the camera. If the job took its offsets from here, the
    // listed pixel would fall at column 110 - 320 = -210, outside the frame, and the 250 would
    // survive.
    Ext()->CommandBlock.OffsetX = 320;
    Ext()->CommandBlock.OffsetY = 272;
    Ext()->BadPixelList[0] = BadPixelEntry{110, 60};
    Ext()->BadPixelCount = 1;
    std::vector<uint8_t> uniform(W * H, 100);
    std::vector<uint8_t> raw = uniform;
    raw[10 * W + 10] = 250;  // frame pixel (10, 10) is sensor pixel (110, 60)
    auto request = Process(raw);
    EXPECT_TRUE(request->buffer == ExpectedImage(uniform, Family::Standard, 1));
}

TEST_F(FrameProcessingTest, FlatFieldRequestComputesTheGainMapOnce)
{
    Ext()->FlatFieldRequest = 1;
    std::vector<uint8_t> raw(W * H, 120);
    // One pixel at half the level of the rest. Gains are held in units of 1/64, so 64 leaves a
    // pixel as it is and this one needs more.
    raw[0] = 60;
    Process(raw);
    EXPECT_EQ(Ext()->FlatFieldRequest, 0u);
    EXPECT_GT(Pipeline.GainMap[0], 64) << "the dark corner pixel gets a gain above 1";
}

struct RawStagesCase {
    bool tables;  // channel and tone tables other than the identity
    ULONG lightAvg;
    ULONG flatFieldRequest;
    uint32_t colorAdjustType;
    uint8_t contrast;
};

class RawStagesTest : public FrameProcessingTest, public ::testing::WithParamInterface<RawStagesCase> {};

// The work item makes one banded pass of the channel tables with the tone
// table folded in, the flat-field gains and the colour and contrast stage,
// or runs them one by one around a flat-field calibration. Either way the
// picture must be what the stages give one after the other.
TEST_P(RawStagesTest, GiveWhatTheStagesGiveOneAfterTheOther)
{
    const RawStagesCase& c = GetParam();
    // The red and tone tables do not commute, so folding them in the wrong order shows: red 200
    // goes to 150 and then to 105, while the tone table first would give 55 and then 41. Blue
    // stays at 255 from 200 up.
    for (int i = 0; i < 256; ++i) {
        const auto identity = static_cast<uint8_t>(i);
        Pipeline.RedLut[i] = c.tables ? static_cast<uint8_t>(i * 3 / 4) : identity;
        Pipeline.GreenLut[i] = identity;
        Pipeline.BlueLut[i] = c.tables ? static_cast<uint8_t>(i < 200 ? i + 55 : 255) : identity;
        Pipeline.GammaLut[i] = c.tables ? static_cast<uint8_t>(255 - i) : identity;
    }
    // Kept in step with GammaLut, because ApplyToneTable gets both. At 1.0 the table is the
    // identity, so using or skipping it gives the same picture.
    Pipeline.CurrentGamma = c.tables ? 1.5 : 1.0;
    // Gains run from 48 to 84, on both sides of 64, so that some values darken (48 / 64 = 0.75)
    // and some brighten (84 / 64 = 1.31).
    for (size_t k = 0; k < kGainMapEntries; ++k) {
        Pipeline.GainMap[k] = static_cast<int16_t>(48 + k % 37);
    }
    Ext()->LightAVG = c.lightAvg;
    Ext()->FlatFieldRequest = c.flatFieldRequest;
    Ext()->ColorAdjustType = c.colorAdjustType;
    Ext()->Contrast = c.contrast;
    const std::vector<uint8_t> raw = PatternFrame(W, H, 40);

    std::vector<uint8_t> expected(kRawFrameBytes);
    std::copy(raw.begin(), raw.end(), expected.begin());
    // A copy taken before the job runs: in a calibrating case both this test and the job write
    // gains, and the two must start from the same map without touching each other.
    std::vector<int16_t> gains(Pipeline.GainMap, Pipeline.GainMap + kGainMapEntries);
    std::vector<uint8_t> scratch(kRawFrameBytes);
    ApplyChannelTables(W, H, expected.data(), Pipeline.RedLut, Pipeline.GreenLut, Pipeline.BlueLut);
    ApplyToneTable(Pipeline.CurrentGamma, W, H, expected.data(), Pipeline.GammaLut);
    // Calibration sees the frame after the tables and before the gains. With lightAvg also set,
    // the frame is therefore corrected by the map just computed from it.
    if (c.flatFieldRequest) {
        ComputeGainMap(W, H, expected.data(), gains.data());
    }
    if (c.lightAvg) {
        ApplyGainMap(W, H, expected.data(), gains.data());
    }
    AdjustColorAndContrast(W, H, expected.data(), scratch.data(), c.contrast, c.colorAdjustType);
    expected.resize(raw.size());

    auto request = Process(raw);
    EXPECT_TRUE(request->buffer == ExpectedImage(expected, Family::Standard, 1));
}

// Crosses the switches in full: 2 * 2 * 2 * 3 = 24 cases. Contrast is tied to the type, 24 for
// type 0 and 16 for the others, and adds no cases of its own.
std::vector<RawStagesCase> EveryRawStagesCase()
{
    std::vector<RawStagesCase> cases;
    for (const bool tables : {false, true}) {
        for (const ULONG lightAvg : {0u, 1u}) {
            for (const ULONG calibrate : {0u, 1u}) {
                for (const uint32_t type : {0u, 1u, 2u}) {
                    cases.push_back({tables, lightAvg, calibrate, type, static_cast<uint8_t>(type == 0 ? 24 : 16)});
                }
            }
        }
    }
    return cases;
}

// googletest refuses two cases with the same name, so the name shows each field that tells cases
// apart, as in TablesGainsCalibratingType2. Contrast follows from the type and needs no part.
INSTANTIATE_TEST_SUITE_P(Switches, RawStagesTest, ::testing::ValuesIn(EveryRawStagesCase()),
                         [](const ::testing::TestParamInfo<RawStagesCase>& info) {
                             const RawStagesCase& c = info.param;
                             return std::string(c.tables ? "Tables" : "Identity") + (c.lightAvg ? "Gains" : "") +
                                    (c.flatFieldRequest ? "Calibrating" : "") + "Type" +
                                    std::to_string(c.colorAdjustType);
                         });

TEST_F(FrameProcessingTest, PendingSettingsAreSentOnceAfterTheFrame)
{
    Globals.SendCommandPending = 1;
    const size_t before = CommandsSent().size();
    Process(PatternFrame(W, H, 9));
    EXPECT_EQ(CommandsSent().size(), before + 1);
    EXPECT_EQ(Globals.SendCommandPending, 0);
    Process(PatternFrame(W, H, 10));
    EXPECT_EQ(CommandsSent().size(), before + 1);
}

TEST_F(FrameProcessingTest, FirstFrameAfterAFormatRebuildsTheShadingTables)
{
    // Opening the pin in SetUp left this flag set, and the first frame clears it. ShadingRequest
    // is a separate flag that a later frame clears in the same way.
    EXPECT_EQ(Globals.ShadingReset, 1u);
    Process(PatternFrame(W, H, 11));
    EXPECT_EQ(Globals.ShadingReset, 0u);
    Ext()->ShadingRequest = 1;
    Process(PatternFrame(W, H, 12));
    EXPECT_EQ(Ext()->ShadingRequest, 0u);
}

}  // namespace
}  // namespace streamtest
