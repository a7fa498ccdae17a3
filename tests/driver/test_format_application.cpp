// Format application: frame geometry, transfer plan, frame period, sensor
// window; formats the frame path cannot take are refused with nothing
// applied; a format change waits for the frame work item.
#include <cstring>
#include <functional>

#include "driver/adapter/stream_descriptors.h"
#include "driver/controls/controls.h"
#include "tests/driver/streaming_fixture.h"

namespace streamtest {
namespace {

class FormatApplicationTest : public ManualStreamTest {
protected:
    // Applies the format as SRB_OPEN_STREAM and SRB_SET_DATA_FORMAT do.
    BOOLEAN Apply(const KS_DATAFORMAT_VIDEOINFOHEADER& format, NTSTATUS* status = nullptr)
    {
        // Status starts as success, so a failure code handed back to the caller was written during
        // the application.
        HW_STREAM_REQUEST_BLOCK srb{};
        srb.Status = STATUS_SUCCESS;
        // The request carries a pointer to the leading KSDATAFORMAT only; the video info header
        // lies directly behind it in the same structure, which is why FormatSize and Specifier
        // matter to the checks.
        srb.CommandData.OpenFormat = const_cast<KSDATAFORMAT*>(&format.DataFormat);
        const BOOLEAN applied = ApplyVideoFormat(Ext(), &srb, &context_);
        if (status != nullptr) {
            *status = srb.Status;
        }
        return applied;
    }
    // Starts zeroed and lives as long as the test, so a frame period taken by one Apply is still
    // there for the next.
    StreamContext context_{};
};

struct PlanCase {
    LONG width, height;
    ULONG transfers, lastBytes;
};

TEST_F(FormatApplicationTest, StoresGeometryAndTransferPlan)
{
    for (const PlanCase& c :
         {PlanCase{1280, 1024, 3, 262144}, PlanCase{1024, 768, 2, 262144}, PlanCase{800, 600, 1, 480000},
          PlanCase{640, 480, 1, 307200}, PlanCase{1024, 512, 2, 0}}) {
        SCOPED_TRACE(c.width);
        Globals.ShadingReset = 0;
        ASSERT_TRUE(Apply(VideoFormat(c.width, c.height)));
        CameraExtension* ext = Ext();
        EXPECT_EQ(ext->TransfersPerFrame, c.transfers);
        EXPECT_EQ(ext->TransfersLeft, LONG(c.transfers));
        EXPECT_EQ(ext->LastTransferBytes, c.lastBytes);
        EXPECT_EQ(ext->FrameSize, ULONG(c.width * c.height * 3));
        EXPECT_EQ(ext->BitCount, 24u);
        EXPECT_EQ(ext->CommandBlock.Width, ULONG(c.width));
        EXPECT_EQ(ext->CommandBlock.Height, ULONG(c.height));
        EXPECT_EQ(ext->FrameWidth, ULONG(c.width));
        EXPECT_EQ(ext->FrameHeight, ULONG(c.height));
        EXPECT_EQ(Globals.ShadingReset, 1u);
        EXPECT_EQ(ext->WorkPending, 0) << "the work token is given back";
    }
}

TEST_F(FormatApplicationTest, FramePeriodIsTakenOnlyWhenGiven)
{
    ASSERT_TRUE(Apply(VideoFormat(640, 480, 0)));
    EXPECT_EQ(context_.AvgTimePerFrame, 0) << "a fresh context keeps its 0";
    ASSERT_TRUE(Apply(VideoFormat(640, 480, 333333)));
    EXPECT_EQ(context_.AvgTimePerFrame, 333333);
    // A period of 0 means not given: the geometry changes to 800 x 600 while the earlier 333333
    // stays.
    ASSERT_TRUE(Apply(VideoFormat(800, 600, 0)));
    EXPECT_EQ(context_.AvgTimePerFrame, 333333);
}

// The delivery timer runs at the applied period: a period outside the
// intervals the pin advertises is held at the nearer end of them.
TEST_F(FormatApplicationTest, FramePeriodIsHeldWithinTheAdvertisedIntervals)
{
    const KS_VIDEO_STREAM_CONFIG_CAPS& caps = StreamFormatRanges[0].ConfigCaps;
    const LONGLONG least = caps.MinFrameInterval;
    const LONGLONG most = caps.MaxFrameInterval;
    struct PeriodCase {
        LONGLONG asked, applied;
    };
    for (const PeriodCase& c : {PeriodCase{1, least}, PeriodCase{least - 1, least}, PeriodCase{least, least},
                                PeriodCase{most, most}, PeriodCase{most + 1, most}, PeriodCase{INT64_MAX, most}}) {
        SCOPED_TRACE(c.asked);
        ASSERT_TRUE(Apply(VideoFormat(640, 480, c.asked)));
        EXPECT_EQ(context_.AvgTimePerFrame, c.applied);
    }
}

struct RefusalCase {
    const char* name;
    // Receives an acceptable 640 x 480 format and spoils it.
    std::function<void(KS_DATAFORMAT_VIDEOINFOHEADER&)> change;
};

class FormatRefusalTest : public FormatApplicationTest, public ::testing::WithParamInterface<RefusalCase> {};

// What ApplyVideoFormat may write, as a block of bytes to compare.
std::vector<uint8_t> AppliedState(CameraExtension* ext, const StreamContext& ctx)
{
    std::vector<uint8_t> state(sizeof(CameraCommand));
    std::memcpy(state.data(), &ext->CommandBlock, sizeof(CameraCommand));
    for (ULONG v :
         {ULONG(ext->FrameSize), ULONG(ext->BitCount), ULONG(ext->TransfersPerFrame), ULONG(ext->TransfersLeft),
          ULONG(ext->LastTransferBytes), ULONG(ext->FrameWidth), ULONG(ext->FrameHeight), ULONG(ext->HOffset),
          ULONG(ext->VOffset), ULONG(Globals.ShadingReset), ULONG(ext->WorkPending)}) {
        state.insert(state.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + sizeof v);
    }
    const int64_t period = ctx.AvgTimePerFrame;
    state.insert(state.end(), reinterpret_cast<const uint8_t*>(&period),
                 reinterpret_cast<const uint8_t*>(&period) + sizeof period);
    return state;
}

TEST_P(FormatRefusalTest, RefusesWithNothingApplied)
{
    // The applied geometry differs from the 640 x 480 base of the refused format, so a size stored
    // before the refusal shows up in the comparison. ShadingReset is cleared afterwards because
    // this successful application sets it.
    ASSERT_TRUE(Apply(VideoFormat(1024, 768, 400000)));
    Globals.ShadingReset = 0;
    const std::vector<uint8_t> before = AppliedState(Ext(), context_);

    KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat(640, 480, 200000);
    GetParam().change(format);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_FALSE(Apply(format, &status));
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(AppliedState(Ext(), context_) == before);
}

void Size(KS_DATAFORMAT_VIDEOINFOHEADER& f, LONG width, LONG height)
{
    f.VideoInfoHeader.bmiHeader.biWidth = width;
    f.VideoInfoHeader.bmiHeader.biHeight = height;
    // The image size is kept in step with the new geometry, so the size check does not mask the
    // rule under test. The product is 32 bits wide: 65536 x 65536 wraps to 0, so that case carries
    // an image size of 0.
    f.VideoInfoHeader.bmiHeader.biSizeImage = DWORD(width) * DWORD(height < 0 ? -height : height) * 3;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatRefusalTest,
    ::testing::Values(RefusalCase{"ShorterThanVideoInfo", [](auto& f) { f.DataFormat.FormatSize = 151; }},
                      RefusalCase{"OtherSpecifier", [](auto& f) { f.DataFormat.Specifier = KSDATAFORMAT_TYPE_VIDEO; }},
                      RefusalCase{"ZeroWidth", [](auto& f) { Size(f, 0, 480); }},
                      RefusalCase{"NegativeWidth", [](auto& f) { Size(f, -640, 480); }},
                      RefusalCase{"TopDown", [](auto& f) { Size(f, 640, -480); }},
                      RefusalCase{"WidthNotMultipleOf8", [](auto& f) { Size(f, 644, 480); }},
                      RefusalCase{"OddHeight", [](auto& f) { Size(f, 640, 481); }},
                      RefusalCase{"NarrowerThanShadingWindow", [](auto& f) { Size(f, 632, 480); }},
                      RefusalCase{"LowerThanShadingWindow", [](auto& f) { Size(f, 640, 382); }},
                      RefusalCase{"WiderThanSensor", [](auto& f) { Size(f, 1288, 960); }},
                      RefusalCase{"HigherThanSensor", [](auto& f) { Size(f, 1280, 1026); }},
                      RefusalCase{"LargerThanRawFrame", [](auto& f) { Size(f, 2048, 1024); }},
                      RefusalCase{"AreaOverflowingThirtyTwoBits", [](auto& f) { Size(f, 65536, 65536); }},
                      RefusalCase{"ImageSizeNotThreeBytesPerPixel",
                                  [](auto& f) { f.VideoInfoHeader.bmiHeader.biSizeImage = 640 * 480 * 3 - 1; }},
                      RefusalCase{"RawCopyLargerThanRawFrame",
                                  [](auto& f) {
                                      f.VideoInfoHeader.bmiHeader.biBitCount = 8;
                                      f.VideoInfoHeader.bmiHeader.biSizeImage = kRawFrameBytes + 1;
                                  }},
                      RefusalCase{"NegativeFramePeriod", [](auto& f) { f.VideoInfoHeader.AvgTimePerFrame = -1; }}),
    [](const auto& info) { return std::string(info.param.name); });

// TRUE does not prove that a geometry was stored: this specifier is accepted and ignored, whereas
// the wrong specifier in OtherSpecifier is refused.
TEST_F(FormatApplicationTest, AnalogVideoAppliesNothingAndSucceeds)
{
    ASSERT_TRUE(Apply(VideoFormat(1024, 768)));
    const std::vector<uint8_t> before = AppliedState(Ext(), context_);
    KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat(640, 480);
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_ANALOGVIDEO;
    EXPECT_TRUE(Apply(format));
    EXPECT_TRUE(AppliedState(Ext(), context_) == before);
}

struct WindowCase {
    LONG width, height;
    UCHAR control;
    ULONG offsetMid;
    ULONG storedH, storedV;  // the stored pair of the width, where it has one
    ULONG expectX, expectY;
};

TEST_F(FormatApplicationTest, PlacesTheSensorWindow)
{
    const WindowCase cases[] = {
        {640, 480, 1, 1, 0, 0, 0, 32},       // doubled to 1280 x 960, centred
        {640, 480, 0, 1, 0, 0, 320, 272},    // not doubled
        {640, 480, 1, 0, 5000, 7, 5000, 7},  // stored offsets as they are, beyond the sensor too
        {800, 600, 1, 1, 0, 0, 240, 212},    // too large to double
        {1024, 512, 1, 1, 0, 0, 128, 0},     // only the height doubles
        {1280, 1024, 1, 1, 9, 9, 0, 0},     {1024, 768, 1, 0, 10, 20, 10, 20},
        {1200, 800, 1, 0, 0, 0, 0, 0},  // a width without a stored pair
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << " control " << int(c.control) << " mid " << c.offsetMid);
        Ext()->CommandBlock.Control = c.control;
        Ext()->OffsetMid = c.offsetMid;
        Globals.H_Off640 = Globals.H_Off1024 = Globals.H_Off1280 = c.storedH;
        Globals.V_Off640 = Globals.V_Off1024 = Globals.V_Off1280 = c.storedV;
        ASSERT_TRUE(Apply(VideoFormat(c.width, c.height)));
        EXPECT_EQ(Ext()->CommandBlock.OffsetX, c.expectX);
        EXPECT_EQ(Ext()->CommandBlock.OffsetY, c.expectY);
        const bool hasPair = c.width == 640 || c.width == 1024 || c.width == 1280;
        EXPECT_EQ(Ext()->HOffset, hasPair ? c.storedH : 0u);
        EXPECT_EQ(Ext()->VOffset, hasPair ? c.storedV : 0u);
    }
}

// A format change and a frame job never overlap: a change that cannot get
// the work token is refused, and applies once the job is done.
TEST_F(FormatApplicationTest, FormatChangeWaitsForTheFrameJob)
{
    ASSERT_TRUE(Open(640, 480));
    StartRunning(false);
    auto request = Submit();
    SendFrame(640, 480);
    // The finished frame has queued its job, which holds the work token until RunWorkItems runs
    // it.
    ASSERT_EQ(standin::PendingWorkItems(), 1u);

    const KS_DATAFORMAT_VIDEOINFOHEADER larger = VideoFormat(800, 600);
    // Under the manual clock the job cannot end while the change waits: the
    // change is refused and its wait that ran out is logged.
    EXPECT_EQ(stream_->SetFormat(&larger.DataFormat), STATUS_NO_MATCH);
    EXPECT_TRUE(OneViolationMentioning({"the driver logged an error", "0xC0040009", "value 2"}));
    EXPECT_EQ(Ext()->FrameWidth, 640u);

    // Running the job gives the token back, so the very same format is now accepted.
    ASSERT_EQ(standin::RunWorkItems(), 1u);
    EXPECT_EQ(stream_->SetFormat(&larger.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->FrameWidth, 800u);
    EXPECT_EQ(Ext()->WorkPending, 0);

    // The stream continues at the new geometry.
    auto next = Submit();
    // A whole 800 x 600 frame, 480000 raw bytes, must queue a job again, which shows that the
    // frame path follows the new transfer plan.
    SendFrame(800, 600);
    EXPECT_EQ(standin::PendingWorkItems(), 1u);
}

}  // namespace
}  // namespace streamtest
