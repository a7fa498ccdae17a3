// The pin's static description, the four formats, the property-set tables,
// the format check. The data intersection is in
// through_stream_class/test_data_intersection.cpp.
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
    // In all four rows imageBytes is width * height * 3, minBits is imageBytes * 8 and maxBits is
    // six times minBits: 640 * 480 * 3 = 921600, then 7372800 and 44236800. A new size needs all
    // of them worked out again.
    struct Row {
        LONG width, height;
        ULONG imageBytes;
        LONG minBits, maxBits;
        ULONG bitRate;
    };
    // Rows stand in the driver's own order, since row i is compared with range i. A row left out
    // would be zero-filled and fail; one too many would not compile.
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
        // The stream class sees the ranges through a table of pointers. The two pointer types
        // differ, so the addresses are compared as void pointers; they must name the same object,
        // not an equal copy.
        EXPECT_EQ(static_cast<const void*>(StreamFormats[i]), static_cast<const void*>(&r));
        // The sizes the driver's interface names for its hosts.
        EXPECT_EQ(kStreamFormatSizes[i].width, ULONG(row.width));
        EXPECT_EQ(kStreamFormatSizes[i].height, ULONG(row.height));

        // The size of the whole KS_DATARANGE_VIDEO, not of the KSDATARANGE at its head: 64 for
        // that head, 16 for the two BOOLs and two flag words, 128 for the capabilities and 88 for
        // the video info header.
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
        // Every size in the capabilities is the image size, and the stretch and shrink taps below
        // are 0: the range offers neither cropping nor scaling, so another size needs another
        // range.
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
        // Times are in units of 100 ns: 50000 is 5 ms and 10000000 is one second. The default
        // interval checked further down, 250000 or 25 ms, has to lie between them.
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

// Compares a property set with the expected list by position, so the list must follow the order of
// the driver's table. Sizes are in bytes: minProperty for the property request, minData for its
// value.
void ExpectItems(const KSPROPERTY_SET& set, const GUID& guid, const std::vector<ItemExpectation>& items)
{
    EXPECT_TRUE(IsEqualGUID(*set.Set, guid));
    EXPECT_EQ(set.FastIoCount, 0u);
    EXPECT_EQ(set.FastIoTable, nullptr);
    // Has to stop on a mismatch, because the loop indexes both lists with one counter. ASSERT
    // leaves only this function; the calling test goes on to its next set.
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

// minProperty does not go below 24, the size of a plain KSPROPERTY; larger values ask for a longer
// request. Only item 3 can be set as well as read.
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
    // The same array, not an equal one: a change to the device's video control items also changes
    // what the pin offers.
    EXPECT_EQ(StreamPropertySets[2].PropertyItem, DevicePropertySets[0].PropertyItem);
}

TEST(PropertySets, CameraSettingsSetIdentifierInMemory)
{
    // A GUID keeps its first three fields little-endian in memory and its last eight bytes as
    // written, so this order differs from the textual form. Hosts find the set by these bytes, and
    // changing one would cut them off from the settings.
    const uint8_t expected[16] = {0x30, 0x91, 0x8D, 0x1F, 0x21, 0xAB, 0xFE, 0x48,
                                  0x01, 0x00, 0x51, 0x9E, 0xBA, 0xED, 0x4B, 0x67};
    EXPECT_EQ(std::memcmp(&PROPSETID_CAMERA_SETTINGS, expected, 16), 0);
}

TEST(StreamObject, TemplateDescribesAProcessorWrittenPinWithoutClock)
{
    const HW_STREAM_OBJECT& t = StreamObjectTemplate;
    EXPECT_EQ(t.ReceiveDataPacket, ReceiveDataPacket);
    EXPECT_EQ(t.ReceiveControlPacket, ReceiveControlPacket);
    // The whole clock object is compared with a zeroed one, so a clock routine or support flag set
    // in the template fails the test.
    const HW_CLOCK_OBJECT noClock{};
    EXPECT_EQ(std::memcmp(&t.HwClockObject, &noClock, sizeof(noClock)), 0);
    // Pio without Dma asks the stream class for buffers mapped for the processor, which the
    // driver's own code then fills.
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
    // A format that passes, so that each refusal below is due to the one thing changed. Its width
    // and height fit no range and it is accepted all the same: sizes are not judged here.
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
    // Each row changes one thing in a fresh copy of the accepted format. The subtype row flips a
    // single bit, so a near match is refused too. The last row leaves the format alone and asks
    // for stream 1, while the descriptor offers one stream, number 0.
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
using Descriptors = DriverTest;

// The descriptor points at the driver's own tables.
TEST_F(Descriptors, StreamInfoIsTheSameEveryTime)
{
    // Declared before the camera so that it is destroyed after it; the camera is created on its
    // device object.
    ScriptedBus bus;
    const std::unique_ptr<Camera> camera = Camera::Create(bus.PhysicalDeviceObject());
    ASSERT_NE(camera, nullptr);
    const HW_STREAM_DESCRIPTOR& first = camera->device->StreamDescriptor();
    const ULONG size = sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);
    // Filled with 0xEE, so that bytes the request leaves unwritten show up against the first
    // answer. memcmp takes in padding as well, so the driver has to write the whole block.
    std::vector<uint8_t> again(size, 0xEE);
    EXPECT_EQ(camera->device->SendAdapterRequest(SRB_GET_STREAM_INFO, again.data()), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&first, again.data(), size), 0);

    const HW_STREAM_HEADER& h = first.StreamHeader;
    EXPECT_EQ(h.NumberOfStreams, 1u);
    EXPECT_EQ(h.SizeOfHwStreamInformation, sizeof(HW_STREAM_INFORMATION));
    // The stream class walks the array by this count, so it must change together with
    // DevicePropertySets.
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

}  // namespace
}  // namespace drivertest
