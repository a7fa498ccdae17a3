// The data intersection: an application's range against each the pin
// offers, short buffers and size queries, the ranges refused, the image size
// from the caller's header. Run on the linked driver and on the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/driver/driver_fixture.h"

namespace drivertest {
namespace {

// The camera on a scripted bus, and the ranges it offers as an application
// reads them: from the stream descriptor.
class Intersection : public DriverTest {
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

    const KS_DATARANGE_VIDEO& OfferedRange(ULONG i)
    {
        return *reinterpret_cast<const KS_DATARANGE_VIDEO*>(
            camera_->device->StreamDescriptor().StreamInfo.StreamFormatsArray[i]);
    }
    ULONG OfferedRanges() { return camera_->device->StreamDescriptor().StreamInfo.NumberOfFormatArrayEntries; }

    ScriptedBus bus_;
    std::unique_ptr<Camera> camera_;
};

// Any of the offered ranges gives the 152-byte format made of its own header
// and video information, and nothing past those 152 bytes is written.
TEST_F(Intersection, WithEachOfferedRange)
{
    ASSERT_EQ(OfferedRanges(), 4u);
    for (ULONG i = 0; i < OfferedRanges(); ++i) {
        SCOPED_TRACE("format " + std::to_string(i));
        const KS_DATARANGE_VIDEO& range = OfferedRange(i);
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

TEST_F(Intersection, SizeQueriesAndShortBuffers)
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
        EXPECT_EQ(Intersect(OfferedRange(1), buffer, &actual), c.status);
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

TEST_F(Intersection, RefusesRangesThatDoNotMatch)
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
        KS_DATARANGE_VIDEO range = OfferedRange(0);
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
TEST_F(Intersection, ComputesTheImageSizeFromTheCallersHeader)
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
        KS_DATARANGE_VIDEO range = OfferedRange(3);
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
