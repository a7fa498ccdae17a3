// The pin's static description, the four formats, the property-set tables,
// the format check and the data intersection.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/adapter/stream_descriptors.h"
#include "driver/adapter/stream_requests.h"
#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

// ------------------------------------------------------------------ formats
TEST(StreamFormats, TheFourFormatsCarryTheirNumbers)
{
    struct Row {
        LONG width, height;
        ULONG imageBytes;
        LONG minBits, maxBits;
        ULONG bitRate;
    };
    const Row rows[kStreamFormatCount] = {
        {1280, 1024, 3932160, 31457280, 188743680, 117964800},
        {1024, 768, 2359296, 18874368, 113246208, 70778880},
        {800, 600, 1440000, 11520000, 69120000, 43200000},
        {640, 480, 921600, 7372800, 44236800, 27648000},
    };
    for (ULONG i = 0; i < kStreamFormatCount; ++i) {
        SCOPED_TRACE("format " + std::to_string(i));
        const Row& row = rows[i];
        const KS_DATARANGE_VIDEO& r = StreamFormatRanges[i];
        EXPECT_EQ(static_cast<const void*>(StreamFormats[i]), static_cast<const void*>(&r));
        // The sizes the driver's interface names for its hosts.
        EXPECT_EQ(kStreamFormatSizes[i].width, ULONG(row.width));
        EXPECT_EQ(kStreamFormatSizes[i].height, ULONG(row.height));

        EXPECT_EQ(r.DataRange.FormatSize, 296u);
        EXPECT_EQ(r.DataRange.Flags, 0u);
        EXPECT_EQ(r.DataRange.Reserved, 0u);
        EXPECT_EQ(r.DataRange.SampleSize, row.imageBytes);
        EXPECT_TRUE(IsEqualGUID(r.DataRange.MajorFormat, KSDATAFORMAT_TYPE_VIDEO));
        EXPECT_TRUE(IsEqualGUID(r.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_RGB24));
        EXPECT_TRUE(IsEqualGUID(r.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO));
        EXPECT_EQ(r.bFixedSizeSamples, TRUE);
        EXPECT_EQ(r.bTemporalCompression, TRUE);
        EXPECT_EQ(r.StreamDescriptionFlags, 0u);
        EXPECT_EQ(r.MemoryAllocationFlags, 0u);

        const KS_VIDEO_STREAM_CONFIG_CAPS& c = r.ConfigCaps;
        EXPECT_TRUE(IsEqualGUID(c.guid, KSDATAFORMAT_SPECIFIER_VIDEOINFO));
        EXPECT_EQ(c.VideoStandard, 0u);
        for (const SIZE& size : {c.InputSize, c.MinCroppingSize, c.MaxCroppingSize, c.MinOutputSize, c.MaxOutputSize}) {
            EXPECT_EQ(size.cx, row.width);
            EXPECT_EQ(size.cy, row.height);
        }
        for (int one : {c.CropGranularityX, c.CropGranularityY, c.CropAlignX, c.CropAlignY, c.OutputGranularityX,
                        c.OutputGranularityY}) {
            EXPECT_EQ(one, 1);
        }
        for (int zero : {c.StretchTapsX, c.StretchTapsY, c.ShrinkTapsX, c.ShrinkTapsY}) {
            EXPECT_EQ(zero, 0);
        }
        EXPECT_EQ(c.MinFrameInterval, 50000);
        EXPECT_EQ(c.MaxFrameInterval, 10000000);
        EXPECT_EQ(c.MinBitsPerSecond, row.minBits);
        EXPECT_EQ(c.MaxBitsPerSecond, row.maxBits);

        const KS_VIDEOINFOHEADER& v = r.VideoInfoHeader;
        const RECT zeroRect{};
        EXPECT_EQ(std::memcmp(&v.rcSource, &zeroRect, sizeof(RECT)), 0);
        EXPECT_EQ(std::memcmp(&v.rcTarget, &zeroRect, sizeof(RECT)), 0);
        EXPECT_EQ(v.dwBitRate, row.bitRate);
        EXPECT_EQ(v.dwBitErrorRate, 0u);
        EXPECT_EQ(v.AvgTimePerFrame, 250000);
        const KS_BITMAPINFOHEADER& b = v.bmiHeader;
        EXPECT_EQ(b.biSize, 40u);
        EXPECT_EQ(b.biWidth, row.width);
        EXPECT_EQ(b.biHeight, row.height);
        EXPECT_EQ(b.biPlanes, 1);
        EXPECT_EQ(b.biBitCount, 24);
        EXPECT_EQ(b.biCompression, KS_BI_RGB);
        EXPECT_EQ(b.biSizeImage, row.imageBytes);
        EXPECT_EQ(b.biXPelsPerMeter, 0);
        EXPECT_EQ(b.biYPelsPerMeter, 0);
        EXPECT_EQ(b.biClrUsed, 0u);
        EXPECT_EQ(b.biClrImportant, 0u);
    }
}

// ---------------------------------------------------------- property sets
struct ItemExpectation {
    ULONG id;
    BOOLEAN get, set;
    ULONG minProperty, minData, serializedSize;
};

void ExpectItems(const KSPROPERTY_SET& set, const GUID& guid, const std::vector<ItemExpectation>& items)
{
    EXPECT_TRUE(IsEqualGUID(*set.Set, guid));
    EXPECT_EQ(set.FastIoCount, 0u);
    EXPECT_EQ(set.FastIoTable, nullptr);
    ASSERT_EQ(set.PropertiesCount, items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        const KSPROPERTY_ITEM& item = set.PropertyItem[i];
        EXPECT_EQ(item.PropertyId, items[i].id);
        EXPECT_EQ(item.GetSupported, items[i].get);
        EXPECT_EQ(item.SetSupported, items[i].set);
        EXPECT_EQ(item.MinProperty, items[i].minProperty);
        EXPECT_EQ(item.MinData, items[i].minData);
        EXPECT_EQ(item.SerializedSize, items[i].serializedSize);
        EXPECT_EQ(item.Values, nullptr);
        EXPECT_EQ(item.RelationsCount, 0u);
        EXPECT_EQ(item.Relations, nullptr);
        EXPECT_EQ(item.SupportHandler, nullptr);
    }
}

const std::vector<ItemExpectation> kVideoControlItems = {
    {0, TRUE, FALSE, 32, 32, 0},
    {1, TRUE, FALSE, 56, 56, 0},
    {2, TRUE, FALSE, 24, 8, 0},
    {3, TRUE, TRUE, 32, 32, 0},
};

TEST(PropertySets, DeviceSetsListVideoControlThenTheCameraSettings)
{
    ExpectItems(DevicePropertySets[0], PROPSETID_VIDCAP_VIDEOCONTROL, kVideoControlItems);
    std::vector<ItemExpectation> settings;
    for (ULONG id = 0; id < 38; ++id) {
        settings.push_back({id, TRUE, TRUE, 24, 4, 4});
    }
    std::swap(settings[32], settings[33]);  // 33 is listed before 32
    ExpectItems(DevicePropertySets[1], PROPSETID_CAMERA_SETTINGS, settings);
}

TEST(PropertySets, StreamSetsShareTheVideoControlItems)
{
    ExpectItems(StreamPropertySets[0], KSPROPSETID_Connection, {{3, TRUE, FALSE, 24, 24, 0}});
    ExpectItems(StreamPropertySets[1], PROPSETID_VIDCAP_DROPPEDFRAMES, {{0, TRUE, FALSE, 48, 48, 0}});
    ExpectItems(StreamPropertySets[2], PROPSETID_VIDCAP_VIDEOCONTROL, kVideoControlItems);
    EXPECT_EQ(StreamPropertySets[2].PropertyItem, DevicePropertySets[0].PropertyItem);
}

TEST(PropertySets, CameraSettingsSetIdentifierInMemory)
{
    const uint8_t expected[16] = {0x30, 0x91, 0x8D, 0x1F, 0x21, 0xAB, 0xFE, 0x48,
                                  0x01, 0x00, 0x51, 0x9E, 0xBA, 0xED, 0x4B, 0x67};
    EXPECT_EQ(std::memcmp(&PROPSETID_CAMERA_SETTINGS, expected, 16), 0);
}

TEST(StreamObject, TemplateDescribesAProcessorWrittenPinWithoutClock)
{
    const HW_STREAM_OBJECT& t = StreamObjectTemplate;
    EXPECT_EQ(t.ReceiveDataPacket, ReceiveDataPacket);
    EXPECT_EQ(t.ReceiveControlPacket, ReceiveControlPacket);
    const HW_CLOCK_OBJECT noClock{};
    EXPECT_EQ(std::memcmp(&t.HwClockObject, &noClock, sizeof(noClock)), 0);
    EXPECT_EQ(t.Dma, FALSE);
    EXPECT_EQ(t.Pio, TRUE);
    EXPECT_EQ(t.StreamHeaderMediaSpecific, sizeof(KS_FRAME_INFO));
    EXPECT_EQ(t.StreamHeaderWorkspace, 0u);
    EXPECT_EQ(t.Allocator, FALSE);
    EXPECT_EQ(t.HwEventRoutine, nullptr);
}

// -------------------------------------------------------- format check
TEST(VerifyStreamFormat, OnlyTheThreeIdentifiersAreJudged)
{
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat = StreamFormatRanges[0].DataRange;
    format.DataFormat.FormatSize = sizeof(format);
    format.VideoInfoHeader = StreamFormatRanges[0].VideoInfoHeader;
    format.VideoInfoHeader.bmiHeader.biWidth = 320;  // a size no range offers
    format.VideoInfoHeader.bmiHeader.biHeight = 240;
    EXPECT_TRUE(VerifyStreamFormat(&format.DataFormat, 0));

    struct Case {
        const char* what;
        void (*change)(KSDATAFORMAT&);
        ULONG stream;
    };
    const Case refused[] = {
        {"wildcard major type", [](KSDATAFORMAT& f) { f.MajorFormat = KSDATAFORMAT_TYPE_WILDCARD; }, 0},
        {"wildcard subtype", [](KSDATAFORMAT& f) { f.SubFormat = KSDATAFORMAT_TYPE_WILDCARD; }, 0},
        {"analog video specifier", [](KSDATAFORMAT& f) { f.Specifier = KSDATAFORMAT_SPECIFIER_ANALOGVIDEO; }, 0},
        {"another subtype", [](KSDATAFORMAT& f) { f.SubFormat.Data1 ^= 1; }, 0},
        {"stream 1", [](KSDATAFORMAT&) {}, 1},
    };
    for (const Case& c : refused) {
        KS_DATAFORMAT_VIDEOINFOHEADER changed = format;
        c.change(changed.DataFormat);
        EXPECT_FALSE(VerifyStreamFormat(&changed.DataFormat, c.stream)) << c.what;
    }
    EXPECT_FALSE(VerifyStreamFormat(nullptr, 0));
}

// ------------------------------------------------- through the stream class
class Descriptors : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        camera_ = Camera::Create(bus_.PhysicalDeviceObject());
        ASSERT_NE(camera_, nullptr);
    }
    void TearDown() override
    {
        camera_.reset();
        DriverTest::TearDown();
    }

    // The caller's range in a block of exactly FormatSize bytes, so that a
    // read past it shows under the address sanitizer.
    static std::unique_ptr<uint8_t[]> RangeBlock(const KS_DATARANGE_VIDEO& range, ULONG bytes)
    {
        auto block = std::make_unique<uint8_t[]>(bytes);
        std::memcpy(block.get(), &range, std::min<size_t>(bytes, sizeof(range)));
        return block;
    }

    NTSTATUS Intersect(const KS_DATARANGE_VIDEO& range, std::vector<uint8_t>& buffer, ULONG* actual)
    {
        auto block = RangeBlock(range, range.DataRange.FormatSize);
        return camera_->device->Intersect(reinterpret_cast<const KSDATARANGE*>(block.get()),
                                          buffer.empty() ? nullptr : buffer.data(), ULONG(buffer.size()), actual);
    }

    ScriptedBus bus_;
    std::unique_ptr<Camera> camera_;
};

TEST_F(Descriptors, StreamInfoIsTheSameEveryTime)
{
    const HW_STREAM_DESCRIPTOR& first = camera_->device->StreamDescriptor();
    const ULONG size = sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);
    std::vector<uint8_t> again(size, 0xEE);
    EXPECT_EQ(camera_->device->SendAdapterRequest(SRB_GET_STREAM_INFO, again.data()), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&first, again.data(), size), 0);

    const HW_STREAM_HEADER& h = first.StreamHeader;
    EXPECT_EQ(h.NumberOfStreams, 1u);
    EXPECT_EQ(h.SizeOfHwStreamInformation, sizeof(HW_STREAM_INFORMATION));
    EXPECT_EQ(h.NumDevPropArrayEntries, 2u);
    EXPECT_EQ(h.DevicePropertiesArray, DevicePropertySets);
    EXPECT_EQ(h.NumDevEventArrayEntries, 0u);
    EXPECT_EQ(h.DeviceEventsArray, nullptr);
    EXPECT_EQ(h.DeviceEventRoutine, nullptr);
    EXPECT_EQ(h.NumDevMethodArrayEntries, 0u);
    EXPECT_EQ(h.DeviceMethodsArray, nullptr);
    ASSERT_NE(h.Topology, nullptr);
    ASSERT_EQ(h.Topology->CategoriesCount, 2u);
    EXPECT_TRUE(IsEqualGUID(h.Topology->Categories[0], KSCATEGORY_VIDEO));
    EXPECT_TRUE(IsEqualGUID(h.Topology->Categories[1], KSCATEGORY_CAPTURE));
    EXPECT_EQ(h.Topology->TopologyNodesCount, 0u);
    EXPECT_EQ(h.Topology->TopologyConnectionsCount, 0u);
    EXPECT_EQ(h.Topology->TopologyNodesNames, nullptr);

    const HW_STREAM_INFORMATION& s = first.StreamInfo;
    EXPECT_EQ(s.NumberOfPossibleInstances, 1u);
    EXPECT_EQ(s.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(s.DataAccessible, TRUE);
    EXPECT_EQ(s.NumberOfFormatArrayEntries, 4u);
    EXPECT_EQ(s.StreamFormatsArray, StreamFormats);
    EXPECT_EQ(s.NumStreamPropArrayEntries, 3u);
    EXPECT_EQ(s.StreamPropertiesArray, StreamPropertySets);
    EXPECT_EQ(s.NumStreamEventArrayEntries, 0u);
    EXPECT_EQ(s.StreamEventsArray, nullptr);
    EXPECT_TRUE(IsEqualGUID(*s.Category, PINNAME_VIDEO_CAPTURE));
    EXPECT_TRUE(IsEqualGUID(*s.Name, PINNAME_VIDEO_CAPTURE));
    ASSERT_EQ(s.MediumsCount, 1u);
    EXPECT_TRUE(IsEqualGUID(s.Mediums[0].Set, KSMEDIUMSETID_Standard));
    EXPECT_EQ(s.Mediums[0].Id, 0u);
    EXPECT_EQ(s.Mediums[0].Flags, 0u);
    EXPECT_EQ(s.BridgeStream, FALSE);
}

// Any of the offered ranges gives the 152-byte format made of its own header
// and video information, and nothing past those 152 bytes is written.
TEST_F(Descriptors, IntersectionWithEachOfferedRange)
{
    for (ULONG i = 0; i < kStreamFormatCount; ++i) {
        SCOPED_TRACE("format " + std::to_string(i));
        const KS_DATARANGE_VIDEO& range = StreamFormatRanges[i];
        std::vector<uint8_t> buffer(200, 0xEE);
        ULONG actual = 0;
        EXPECT_EQ(Intersect(range, buffer, &actual), STATUS_SUCCESS);
        EXPECT_EQ(actual, 152u);

        KS_DATAFORMAT_VIDEOINFOHEADER format;
        std::memcpy(&format, buffer.data(), sizeof(format));
        KSDATAFORMAT expectedHeader = range.DataRange;
        expectedHeader.FormatSize = 152;
        EXPECT_EQ(std::memcmp(&format.DataFormat, &expectedHeader, sizeof(KSDATAFORMAT)), 0);
        EXPECT_EQ(std::memcmp(&format.VideoInfoHeader, &range.VideoInfoHeader, sizeof(KS_VIDEOINFOHEADER)), 0);
        const ULONG w = ULONG(range.VideoInfoHeader.bmiHeader.biWidth);
        const ULONG h = ULONG(range.VideoInfoHeader.bmiHeader.biHeight);
        EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, w * h * 3);
        EXPECT_EQ(format.DataFormat.SampleSize, w * h * 3);
        for (size_t b = 152; b < buffer.size(); ++b) {
            ASSERT_EQ(buffer[b], 0xEE) << "byte " << b;
        }
    }
}

TEST_F(Descriptors, IntersectionSizeQueriesAndShortBuffers)
{
    struct Case {
        ULONG bufferSize;
        NTSTATUS status;
        ULONG actual;
    };
    const Case cases[] = {
        {0, STATUS_BUFFER_OVERFLOW, 152},  {4, STATUS_SUCCESS, 4},     {3, STATUS_BUFFER_TOO_SMALL, 0},
        {151, STATUS_BUFFER_TOO_SMALL, 0}, {152, STATUS_SUCCESS, 152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("buffer of " + std::to_string(c.bufferSize));
        std::vector<uint8_t> buffer(c.bufferSize, 0xEE);
        ULONG actual = 0;
        EXPECT_EQ(Intersect(StreamFormatRanges[1], buffer, &actual), c.status);
        EXPECT_EQ(actual, c.actual);
        if (c.bufferSize == 4) {
            ULONG written;
            std::memcpy(&written, buffer.data(), 4);
            EXPECT_EQ(written, 152u);
        }
        if (c.status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(buffer, std::vector<uint8_t>(c.bufferSize, 0xEE));
        }
    }
}

TEST_F(Descriptors, IntersectionRefusesRangesThatDoNotMatch)
{
    struct Case {
        const char* what;
        void (*change)(KS_DATARANGE_VIDEO&);
        NTSTATUS status;
    };
    const Case cases[] = {
        {"wildcard major type", [](KS_DATARANGE_VIDEO& r) { r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_WILDCARD; },
         STATUS_NO_MATCH},
        {"wildcard subtype", [](KS_DATARANGE_VIDEO& r) { r.DataRange.SubFormat = KSDATAFORMAT_TYPE_WILDCARD; },
         STATUS_NO_MATCH},
        {"FormatSize 295", [](KS_DATARANGE_VIDEO& r) { r.DataRange.FormatSize = 295; }, STATUS_NO_MATCH},
        {"FormatSize of a bare KSDATARANGE",
         [](KS_DATARANGE_VIDEO& r) { r.DataRange.FormatSize = sizeof(KSDATARANGE); }, STATUS_NO_MATCH},
        {"another frame interval", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.MinFrameInterval = 333333; },
         STATUS_NO_MATCH},
        {"another output size", [](KS_DATARANGE_VIDEO& r) { r.ConfigCaps.MaxOutputSize.cx = 1281; }, STATUS_NO_MATCH},
        {"variable-size samples", [](KS_DATARANGE_VIDEO& r) { r.bFixedSizeSamples = FALSE; }, STATUS_NO_MATCH},
        {"no temporal compression", [](KS_DATARANGE_VIDEO& r) { r.bTemporalCompression = FALSE; }, STATUS_NO_MATCH},
        {"stream description flags", [](KS_DATARANGE_VIDEO& r) { r.StreamDescriptionFlags = 1; }, STATUS_NO_MATCH},
        {"memory allocation flags", [](KS_DATARANGE_VIDEO& r) { r.MemoryAllocationFlags = 1; }, STATUS_NO_MATCH},
        // A bitmap header other than the one the range holds cannot be copied
        // from it whole.
        {"biSize 41", [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 41; }, STATUS_INVALID_PARAMETER},
        {"biSize huge", [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 0xFFFFFF00u; },
         STATUS_INVALID_PARAMETER},
        {"biSize 0", [](KS_DATARANGE_VIDEO& r) { r.VideoInfoHeader.bmiHeader.biSize = 0; }, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KS_DATARANGE_VIDEO range = StreamFormatRanges[0];
        c.change(range);
        for (ULONG bufferSize : {0u, 4096u}) {
            std::vector<uint8_t> buffer(bufferSize, 0xEE);
            ULONG actual = 0;
            EXPECT_EQ(Intersect(range, buffer, &actual), c.status);
            EXPECT_EQ(actual, 0u);
            EXPECT_EQ(buffer, std::vector<uint8_t>(bufferSize, 0xEE));
        }
    }
}

// The caller's video information header is taken as it is; only the image
// size is computed from it, positive also for a top-down image.
TEST_F(Descriptors, IntersectionComputesTheImageSizeFromTheCallersHeader)
{
    struct Case {
        LONG width, height;
        WORD bitCount;
        ULONG imageBytes;
    };
    const Case cases[] = {
        {640, -480, 24, 921600},
        {641, 480, 24, 1924 * 480},  // rows padded to whole words
        {320, 240, 8, 76800},
    };
    for (const Case& c : cases) {
        KS_DATARANGE_VIDEO range = StreamFormatRanges[3];
        range.VideoInfoHeader.bmiHeader.biWidth = c.width;
        range.VideoInfoHeader.bmiHeader.biHeight = c.height;
        range.VideoInfoHeader.bmiHeader.biBitCount = c.bitCount;
        std::vector<uint8_t> buffer(152);
        ULONG actual = 0;
        ASSERT_EQ(Intersect(range, buffer, &actual), STATUS_SUCCESS);
        KS_DATAFORMAT_VIDEOINFOHEADER format;
        std::memcpy(&format, buffer.data(), sizeof(format));
        EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, c.imageBytes) << c.width << " x " << c.height;
        EXPECT_EQ(format.DataFormat.SampleSize, c.imageBytes);
        EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biHeight, c.height);
    }
}

}  // namespace
}  // namespace drivertest
