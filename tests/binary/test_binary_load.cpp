// bayercam.sys itself, loaded into the build of its architecture: it maps, relocates and
// binds; its entry registers what the Linux build of the same sources
// registers; its stream information is the Linux build's, byte for byte
// behind every pointer.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "driver/camera_interface.h"
#include "loader/binary_driver.h"
#include "tests/binary/binary_under_test.h"
#include "platform/stream_class_host.h"
#include "sim/camera_model.h"
#include "tests/support/driver_test.h"
#include "tests/support/driver_under_test.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/verified_test.h"

namespace {

class BinaryLoadTest : public VerifiedTest {
protected:
    BinaryLoadTest() : VerifiedTest(standin::ClockMode::Real) {}
};

// The descriptor as bytes, every pointer replaced by what it points to, so
// that two descriptors made at different addresses compare.
class Flattened {
public:
    // Every count goes in before the array it measures, so two descriptors with different counts
    // already differ at the count. The arrays are then walked by those same counts, which
    // therefore have to match what the pointers lead to.
    explicit Flattened(const HW_STREAM_DESCRIPTOR& d)
    {
        const HW_STREAM_HEADER& h = d.StreamHeader;
        Scalars(h.NumberOfStreams, h.SizeOfHwStreamInformation, h.NumDevPropArrayEntries, h.NumDevEventArrayEntries,
                h.NumDevMethodArrayEntries);
        // Events, methods and routines are reduced to one byte each, null or not. Their addresses
        // differ between two builds, so comparing them would fail even for equal descriptors.
        Present(h.DeviceEventsArray), Present(h.DeviceEventRoutine), Present(h.DeviceMethodsArray);
        PropertySets(h.DevicePropertiesArray, h.NumDevPropArrayEntries);
        if (Present(h.Topology)) {
            const KSTOPOLOGY& t = *h.Topology;
            Scalars(t.CategoriesCount, t.TopologyNodesCount, t.TopologyConnectionsCount, t.Reserved);
            // Two categories, for example, add a marker byte and then 32 bytes of GUIDs, and a
            // null array adds a single zero byte.
            Bytes(t.Categories, t.CategoriesCount * sizeof(GUID));
            Bytes(t.TopologyNodes, t.TopologyNodesCount * sizeof(GUID));
            Present(t.TopologyConnections), Present(t.TopologyNodesNames);
        }
        for (ULONG s = 0; s < h.NumberOfStreams; ++s) {
            // The descriptor declares one StreamInfo, and the entries of further streams follow it
            // in memory, hence the indexing from its address.
            const HW_STREAM_INFORMATION& i = (&d.StreamInfo)[s];
            Scalars(i.NumberOfPossibleInstances, ULONG(i.DataFlow), ULONG(i.DataAccessible),
                    i.NumberOfFormatArrayEntries, i.NumStreamPropArrayEntries, i.NumStreamEventArrayEntries,
                    i.MediumsCount, ULONG(i.BridgeStream), i.Reserved[0], i.Reserved[1]);
            for (ULONG f = 0; f < i.NumberOfFormatArrayEntries; ++f) {
                // Data formats vary in length and each states its own in FormatSize, so the whole
                // block is taken, including what follows the common header. The size is read
                // through the entry before Bytes tests it, so entries must not be null.
                Bytes(i.StreamFormatsArray[f], i.StreamFormatsArray[f]->FormatSize);
            }
            PropertySets(i.StreamPropertiesArray, i.NumStreamPropArrayEntries);
            Present(i.StreamEventsArray);
            Bytes(i.Category, sizeof(GUID));
            Bytes(i.Name, sizeof(GUID));
            Bytes(i.Mediums, i.MediumsCount * sizeof(KSPIN_MEDIUM));
        }
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    // Takes fields one at a time, so padding inside the source structures never reaches the bytes,
    // where it could differ at random. Each value passes through Bytes and so gets a marker too: a
    // ULONG adds five bytes, a 1 and then its four.
    template <typename... T>
    void Scalars(T... values)
    {
        (Bytes(&values, sizeof(values)), ...);
    }
    // Writes the marker and then n bytes; a null pointer leaves just the marker. Null gives 0 and
    // an empty array gives 1, so the two stay distinct. The length itself is not written, which is
    // why callers put variable counts in through Scalars.
    void Bytes(const void* p, size_t n)
    {
        if (Present(p)) bytes_.insert(bytes_.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    }
    // A template because it is given both data and function pointers, and a function pointer does
    // not convert to const void* by itself.
    template <typename P>
    bool Present(P p)
    {
        bytes_.push_back(p != nullptr);
        return p != nullptr;
    }
    // The count is used only once the array is known to be there, so a null array with a non-zero
    // count is not walked.
    void PropertySets(const KSPROPERTY_SET* sets, ULONG count)
    {
        if (!Present(sets)) return;
        for (ULONG s = 0; s < count; ++s) {
            const KSPROPERTY_SET& set = sets[s];
            Bytes(set.Set, sizeof(GUID));
            Scalars(set.PropertiesCount, set.FastIoCount);
            Present(set.FastIoTable);
            for (ULONG p = 0; p < set.PropertiesCount; ++p) {
                const KSPROPERTY_ITEM& item = set.PropertyItem[p];
                // The item is taken field by field, not as one block, because it also holds
                // pointers whose values depend on where the build was loaded. Those are recorded
                // below as present or absent.
                Scalars(item.PropertyId, item.GetSupported, item.MinProperty, item.MinData, item.SetSupported,
                        item.RelationsCount, item.SerializedSize);
                Present(item.Values), Present(item.Relations), Present(item.SupportHandler);
            }
        }
    }
    std::vector<uint8_t> bytes_;
};

// What one camera shows of the driver entry: its registration and the stream
// descriptor the stream class asked for, brought up on the simulated camera.
struct Bringup {
    HW_INITIALIZATION_DATA registration;
    std::vector<uint8_t> descriptor;
};
// Loads the driver through the given entry, keeps its own copy of the registration, then creates a
// device on a simulated camera. A failing step is reported and does not end the function; without
// a device the descriptor stays empty, which the caller has to check before comparing two results.
Bringup BringUp(standin::DriverEntryRoutine entry, const std::string& systemRoot)
{
    standin::SetSystemRoot(systemRoot);
    standin::SetRegistryStore("");
    Bringup out{};
    EXPECT_EQ(standin::LoadDriver(entry), STATUS_SUCCESS);
    out.registration = standin::Registration();
    // Declared before the device so that it is destroyed after it: the device's teardown still
    // finds its bus.
    sim::CameraOnBus camera;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::unique_ptr<standin::Device> device = standin::Device::Create(camera.bus.PhysicalDeviceObject(), &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Flattened while the device is alive, because the descriptor's pointers may lead into memory
    // that goes with it. The bytes returned do not depend on it.
    if (device) out.descriptor = Flattened(device->StreamDescriptor()).bytes();
    return out;
}

TEST_F(BinaryLoadTest, TheImageBindsEveryImportAndNamesItsFunctions)
{
    const loader::PeImage& image = BinaryUnderTest().Image();
    const loader::FunctionSymbol* entry = image.FunctionAt(image.EntryPoint());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "DriverEntry");
    // EntryPoint is an address in the loaded image while the symbol holds an offset from its base:
    // an image at 0x10000 with its entry at 0x11000 must give 0x1000.
    EXPECT_EQ(entry->rva, uint32_t(static_cast<uint8_t*>(image.EntryPoint()) - image.Base()));
}

TEST_F(BinaryLoadTest, TheShippedImageIsStrippedAndNamedFromItsDebugFile)
{
    // The image carries no symbol table; its debug link names the file beside it.
    const std::string image = BAYERCAM_SYS;
    // Keeps the folder with its slash and swaps the file name: "out/x86/bayercam.sys" becomes
    // "out/x86/bayercam.debug". Without a slash rfind gives npos, npos + 1 wraps to 0, and the
    // bare name is left.
    EXPECT_EQ(BinaryUnderTest().Image().SymbolSource(), image.substr(0, image.rfind('/') + 1) + "bayercam.debug");
    EXPECT_NE(BinaryUnderTest().Image().FunctionNamed("ReadComplete"), nullptr);
}

TEST_F(BinaryLoadTest, AnImportTheStandInLacksFailsTheLoadNamingIt)
{
    std::string error;
    // Answers null for two imports of two different modules and passes the others to the real
    // lookup. With two missing, the checks below also show that the load goes on past the first
    // one and names both.
    auto lacking = [](const std::string& dll, const std::string& name) -> void* {
        return name == "KeSetTimer" || name == "StreamClassRegisterAdapter" ? nullptr
                                                                            : loader::ImportAddress(dll, name);
    };
    EXPECT_EQ(loader::PeImage::Load(BAYERCAM_SYS, lacking, &error), nullptr);
    EXPECT_NE(error.find("ntoskrnl.exe!KeSetTimer"), std::string::npos) << error;
    EXPECT_NE(error.find("stream.sys!StreamClassRegisterAdapter"), std::string::npos) << error;
    EXPECT_EQ(loader::PeImage::Load(BAYERCAM_SYS ".missing", loader::ImportAddress, &error), nullptr);
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

// The image of the other architecture (the same bytes with the other
// machine) is refused, naming what this build loads.
TEST_F(BinaryLoadTest, AnImageOfTheOtherArchitectureIsRefused)
{
    std::ifstream in(BAYERCAM_SYS, std::ios::binary);
    std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
    // The file must hold the 64-byte DOS header, whose last four bytes, at 0x3C, give the offset
    // of the PE header.
    ASSERT_GT(bytes.size(), 0x40u);
    uint32_t pe;
    std::memcpy(&pe, &bytes[0x3C], 4);
    // The PE header starts with a four-byte signature and then the two-byte machine field, so the
    // write at pe + 4 ends at pe + 6 and stays inside the buffer.
    ASSERT_LT(pe + 6, bytes.size());
    // Picks the machine this build is not: AMD64 in a 32-bit program, i386 in a 64-bit one.
    const uint16_t other = sizeof(void*) == 4 ? 0x8664 : 0x014C;
    std::memcpy(&bytes[pe + 4], &other, 2);
    support::TemporaryFolder folder("bayercam-binary");
    const std::string path = folder.Path() + "/other.sys";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and Load
    // finds the complete file.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    std::string error;
    EXPECT_EQ(loader::PeImage::Load(path, loader::ImportAddress, &error), nullptr);
    const std::string expected =
        sizeof(void*) == 4 ? "this build loads PE32 i386 images only" : "this build loads PE32+ AMD64 images only";
    EXPECT_NE(error.find(expected), std::string::npos) << error;
}

TEST_F(BinaryLoadTest, TheCameraComesUpOnTheBinaryAsOnTheLinuxBuild)
{
    support::TemporaryFolder folder("bayercam-binary");
    const Bringup linked = BringUp(DriverEntry, folder.Path());
    const Bringup loaded = BringUp(BinaryUnderTest().Entry(), folder.Path());

    const HW_INITIALIZATION_DATA& l = linked.registration;
    const HW_INITIALIZATION_DATA& b = loaded.registration;
    EXPECT_EQ(b.HwInitializationDataSize, l.HwInitializationDataSize);
    EXPECT_EQ(b.DeviceExtensionSize, l.DeviceExtensionSize);
    EXPECT_EQ(b.PerRequestExtensionSize, l.PerRequestExtensionSize);
    EXPECT_EQ(b.PerStreamExtensionSize, l.PerStreamExtensionSize);
    EXPECT_EQ(b.FilterInstanceExtensionSize, l.FilterInstanceExtensionSize);
    EXPECT_EQ(b.BufferAlignment, l.BufferAlignment);
    EXPECT_EQ(b.TurnOffSynchronization, l.TurnOffSynchronization);
    EXPECT_EQ(b.NumNameExtensions, l.NumNameExtensions);
    EXPECT_EQ(b.HwInterrupt, nullptr);
    // These addresses cannot equal those of the linked build. That they lie inside the image shows
    // that the loaded binary registered its own routines and that the linked driver did not answer
    // in its place.
    for (const void* routine :
         {reinterpret_cast<const void*>(b.HwReceivePacket), reinterpret_cast<const void*>(b.HwCancelPacket),
          reinterpret_cast<const void*>(b.HwRequestTimeoutHandler)}) {
        EXPECT_TRUE(BinaryUnderTest().Image().Contains(routine));
    }
    // Two failed bring-ups would both leave an empty descriptor and compare equal, so emptiness is
    // ruled out first.
    EXPECT_FALSE(loaded.descriptor.empty());
    EXPECT_EQ(loaded.descriptor, linked.descriptor);
}

// The fixture the driver and reliability suites share brings up the binary
// in this program, and each test finds the image's writable memory as the
// load left it, whatever the one before wrote.
class BinaryUnderDriverTest : public DriverTest {};

TEST_F(BinaryUnderDriverTest, TheSharedFixtureLoadsTheBinaryAfresh)
{
    const support::DriverUnderTest& driver = support::TheDriverUnderTest();
    EXPECT_EQ(driver.entry, BinaryUnderTest().Entry());
    EXPECT_TRUE(BinaryUnderTest().Image().Contains(reinterpret_cast<const void*>(driver.frameWorkItem)));
    ASSERT_FALSE(driver.statics.empty());
    for (std::span<uint8_t> range : driver.statics) EXPECT_TRUE(BinaryUnderTest().Image().Contains(range.data()));

    // A camera's bring-up allocates only at the binary's sites.
    sim::CameraOnBus camera;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::unique_ptr<standin::Device> device = standin::Device::Create(camera.bus.PhysicalDeviceObject(), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // rfind with position 0 can match only at the start, which makes this a prefix test: it gives
    // 0 for a site that begins with the module name and npos for others.
    for (const std::string& site : standin::AllocationSites()) EXPECT_EQ(site.rfind("bayercam.sys:", 0), 0u) << site;
    // The device goes before its driver's statics are put back, since its teardown still runs
    // driver code that may use them.
    device.reset();

    // The binary wrote its statics while the camera was up (it held the
    // pipeline buffers); a fresh load puts back every byte.
    std::vector<std::vector<uint8_t>> written;
    // The ranges are views of the image's live memory, which the reset overwrites in place, so the
    // contents have to be copied out to be compared later.
    for (std::span<uint8_t> range : driver.statics) written.emplace_back(range.begin(), range.end());
    support::ResetDriverStatics();
    LoadDriverOnStandIn();
    size_t changed = 0;
    for (size_t i = 0; i < driver.statics.size(); ++i) {
        const std::span<uint8_t> range = driver.statics[i];
        // Adds 1 for a range that differs anywhere, so this counts ranges and not bytes. Each copy
        // was made from the same range, so the lengths match.
        changed += !std::equal(range.begin(), range.end(), written[i].begin());
    }
    EXPECT_GT(changed, 0u) << "nothing the camera's life wrote was put back";
}

}  // namespace
