// The kept camera of the fuzz harnesses: an input that follows any other
// runs as it would on a fresh stand-in and a fresh camera. Shown two ways,
// for every input of every camera harness as the input before (the seeds it
// makes and every entry of its committed corpus, fuzz/corpus/<harness>; the
// seeds alone under ThreadSanitizer, below):
// - the driver's memory (its extension, globals, stream descriptor and every
//   pool block) and the stand-in's state after each input are what they were
//   when the camera came up, byte for byte;
// - what a host can see of the next input (every setting, frames through
//   the whole pipeline with the flat field, shading, refined demosaic, auto
//   exposure, calibrations, the registry and files it leaves, its
//   allocations and bus traffic) is what it sees on a fresh camera.
// And a capture buffer the rig hands out again holds what a fresh one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "driver/adapter/camera_state.h"
#include "driver/adapter/stream_descriptors.h"
#include "fuzz/harnesses.h"
#include "fuzz/kept_camera.h"

namespace fuzzrig {
// Test names and messages show a harness by its name.
void PrintTo(const CameraHarness* harness, std::ostream* out)
{
    *out << harness->name;
}
}  // namespace fuzzrig

namespace {

const fuzzrig::CameraHarness* const kHarnesses[] = {
    &fuzzharness::kDataIntersection, &fuzzharness::kStreamFormat,   &fuzzharness::kPropertyRequests,
    &fuzzharness::kCalibrationFiles, &fuzzharness::kRegistryValues, &fuzzharness::kFrameStream,
};

// One input of a harness, named for the failure messages.
struct Input {
    std::string name;
    const fuzzrig::CameraHarness* harness;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> FileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What this test compares is the same in every build; under ThreadSanitizer
// the committed entries took it ten minutes of CI's two cores, and there they
// run in the tests fuzz_corpus.<harness> alone.
#if defined(__SANITIZE_THREAD__)
constexpr bool kWithCorpus = false;
#else
constexpr bool kWithCorpus = true;
#endif

// The seeds the harness makes, then the entries of its committed corpus that
// are not one of them (the hand-made seeds are committed too), in name order.
std::vector<Input> EveryInput(const fuzzrig::CameraHarness& harness)
{
    std::vector<Input> inputs;
    for (auto& [name, bytes] : harness.seeds()) {
        inputs.push_back({std::string(harness.name) + "/" + name, &harness, std::move(bytes)});
    }
    if (!kWithCorpus) {
        return inputs;
    }
    const size_t seeds = inputs.size();
    const std::filesystem::path folder = std::filesystem::path(BAYERCAM_FUZZ_CORPUS) / harness.name;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) {
        std::vector<uint8_t> bytes = FileBytes(file);
        const auto end = inputs.begin() + std::ptrdiff_t(seeds);
        if (std::none_of(inputs.begin(), end, [&](const Input& seed) { return seed.bytes == bytes; })) {
            inputs.push_back({"fuzz/corpus/" + std::string(harness.name) + "/" + file.filename().string(), &harness,
                              std::move(bytes)});
        }
    }
    return inputs;
}

void RunOn(fuzzrig::Camera& camera, const Input& input)
{
    input.harness->run(camera, input.bytes.data(), input.bytes.size());
}

// ------------------------------------------------------- the state itself
// A range of the camera's memory; `kept` holds its bytes as they were once
// Keep copied them. A state taken after an input is compared where it lies:
// 26 MB copied after every input of every corpus took most of the test's time.
struct Range {
    const uint8_t* address;
    size_t size;
    std::vector<uint8_t> kept;
};

// Everything of the kept camera that an input could leave behind.
struct State {
    std::vector<Range> memory;  // extension, globals, descriptor, pool blocks by address
    std::map<std::string, int64_t> numbers;
    std::vector<std::string> systemRoot;
};

// The state with its memory's bytes copied, to compare later states with.
State Keep(State state)
{
    for (Range& range : state.memory) {
        range.kept.assign(range.address, range.address + range.size);
    }
    return state;
}

State StateOf(fuzzrig::Camera& camera)
{
    State state;
    auto keep = [&](const void* address, size_t bytes) {
        state.memory.push_back({static_cast<const uint8_t*>(address), bytes, {}});
    };
    keep(camera.device->Extension(), standin::Registration().DeviceExtensionSize);
    keep(&Globals, sizeof Globals);
    keep(&Pipeline, sizeof Pipeline);
    const HW_STREAM_DESCRIPTOR& descriptor = camera.device->StreamDescriptor();
    keep(&descriptor,
         sizeof(HW_STREAM_HEADER) + descriptor.StreamHeader.NumberOfStreams * sizeof(HW_STREAM_INFORMATION));
    std::vector<standin::LiveBlock> blocks = standin::LiveBlocks();
    std::sort(blocks.begin(), blocks.end(), [](auto& a, auto& b) { return a.address < b.address; });
    for (const standin::LiveBlock& block : blocks) {
        keep(block.address, block.bytes);
    }

    const standin::UsbBusCounters bus = camera.bus->Counters();
    const standin::SrbLedger ledger = standin::Ledger();
    state.numbers = {
        {"stand-in time", standin::Now()},
        {"allocations made", int64_t(standin::AllocationsMade())},
        {"allocation sites", int64_t(standin::AllocationSites().size())},
        {"allocation failures injected", int64_t(standin::AllocationFailuresInjected())},
        {"work items queued", int64_t(standin::PendingWorkItems())},
        {"timers armed", int64_t(standin::ArmedTimers())},
        {"SRBs outstanding", int64_t(ledger.outstanding)},
        {"violations", int64_t(standin::Violations().size())},
        {"registry problems", int64_t(standin::RegistryProblems().size())},
        {"files written", int64_t(standin::FileWrites().size())},
        {"bus URBs", int64_t(bus.urbs)},
        {"bus IN transfers", int64_t(bus.inTransfersCompleted)},
        {"bus OUT transfers", int64_t(bus.outTransfers)},
        {"bus aborts", int64_t(bus.aborts)},
        {"bus pipe resets", int64_t(bus.pipeResets)},
        {"bus port resets", int64_t(bus.portResets)},
        {"bus port queries", int64_t(bus.portStatusQueries)},
        {"frame reads pending", int64_t(camera.bus->PendingIn(fuzzrig::kFrameEndpoint))},
    };
    // The registry: its settings key exists only once something wrote it.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, fuzzrig::kSettingsKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    const NTSTATUS opened = ZwOpenKey(&key, KEY_READ, &attributes);
    if (NT_SUCCESS(opened)) {
        ZwClose(key);
    }
    state.numbers["settings key open status"] = opened;
    for (const auto& entry : std::filesystem::directory_iterator(fuzzrig::SystemRootFolder())) {
        state.systemRoot.push_back(entry.path().filename().string());
    }
    return state;
}

// Empty when the memory `is` locates holds what `was` kept, and the rest is
// equal; else what differs first.
std::string Difference(const State& was, const State& is)
{
    if (was.memory.size() != is.memory.size()) {
        return std::to_string(was.memory.size()) + " memory ranges became " + std::to_string(is.memory.size());
    }
    for (size_t i = 0; i < was.memory.size(); ++i) {
        const Range& a = was.memory[i];
        const Range& b = is.memory[i];
        if (a.address != b.address || a.size != b.size) {
            return "memory range " + std::to_string(i) + " moved or changed size";
        }
        if (std::memcmp(a.kept.data(), b.address, b.size) != 0) {
            const auto at = std::mismatch(a.kept.begin(), a.kept.end(), b.address);
            return "memory range " + std::to_string(i) + " (" + std::to_string(a.size) + " bytes) differs at byte " +
                   std::to_string(at.first - a.kept.begin());
        }
    }
    for (const auto& [what, value] : was.numbers) {
        if (is.numbers.at(what) != value) {
            return what + ": " + std::to_string(value) + " became " + std::to_string(is.numbers.at(what));
        }
    }
    if (was.systemRoot != is.systemRoot) {
        return "the system root folder holds " + std::to_string(is.systemRoot.size()) + " entries";
    }
    return "";
}

// ------------------------------------------------------ what a host sees
// Labelled observations, in the order they were made.
using Seen = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

template <typename T>
void Note(Seen& seen, const std::string& label, const T& value)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    seen.push_back({label, std::vector<uint8_t>(p, p + sizeof value)});
}

void NoteSettings(Seen& seen, fuzzrig::Camera& camera, const std::string& when)
{
    for (ULONG id = 0; id < 38; ++id) {
        std::vector<uint8_t> value(id == 18 ? 16 : 4, 0xA5);
        ULONG returned = 0;
        const NTSTATUS status = camera.device->GetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, value.data(),
                                                                 ULONG(value.size()), &returned);
        const std::string label = when + " setting " + std::to_string(id);
        Note(seen, label + " status", status);
        Note(seen, label + " bytes returned", returned);
        seen.push_back({label, value});
    }
}

void NoteRegistry(Seen& seen, const std::string& when)
{
    for (const auto& [name, value] : fuzzrig::SettingsValues()) {
        const std::string label = when + " registry " + std::string(name.begin(), name.end());
        Note(seen, label + " status", value.status);
        Note(seen, label + " type", value.type);
        seen.push_back({label, value.data});
    }
}

void SetSetting(fuzzrig::Camera& camera, ULONG id, ULONG value)
{
    ASSERT_EQ(camera.device->SetDeviceProperty(PROPSETID_CAMERA_SETTINGS, id, &value, sizeof value), STATUS_SUCCESS)
        << "setting " << id;
}

void NoteFrame(Seen& seen, fuzzrig::Pin& pin, uint32_t seed)
{
    constexpr uint32_t kWidth = 640;
    constexpr uint32_t kHeight = 480;
    const auto request = pin.Submit(kWidth * kHeight * 3);
    pin.SendFrame(fuzzrig::PatternBytes(size_t(kWidth) * kHeight, seed), kWidth, kHeight);
    pin.RunFrameWork();
    const std::string label = "frame " + std::to_string(seed);
    Note(seen, label + " completed", request->completed.load());
    Note(seen, label + " status", request->status);
    Note(seen, label + " presentation time", request->header.PresentationTime.Time);
    Note(seen, label + " duration", request->header.Duration);
    Note(seen, label + " data used", request->header.DataUsed);
    Note(seen, label + " options", request->header.OptionsFlags);
    Note(seen, label + " picture number", request->frameInfo.PictureNumber);
    Note(seen, label + " drop count", request->frameInfo.DropCount);
    seen.push_back({label + " bytes", request->buffer});
}

// A host's look at everything an earlier input could have left: settings,
// a partial flat-field file over the gain map, frames through every table
// and stage that keeps state, then the calibrations, the registry and the
// files afterwards.
Seen Probe(fuzzrig::Camera& camera)
{
    Seen seen;
    const uint64_t allocationsBefore = standin::AllocationsMade();
    const standin::UsbBusCounters busBefore = camera.bus->Counters();
    const standin::SrbLedger ledgerBefore = standin::Ledger();
    // 50,000 gains of 1.25 of the 307,200 of a 640 x 480 map (over many
    // pages of it): the rest stays as it was.
    std::string gains;
    for (int i = 0; i < 50000; ++i) {
        gains += "\x50";
        gains += '\0';
    }
    std::ofstream(std::filesystem::path(fuzzrig::SystemRootFolder()) / "KSTX_640.dat", std::ios::binary) << gains;

    NoteRegistry(seen, "before open");
    NoteSettings(seen, camera, "before open");
    {
        fuzzrig::Pin pin(camera);
        const KS_DATAFORMAT_VIDEOINFOHEADER format = fuzzrig::VideoFormat(640, 480);
        Note(seen, "opened", pin.Open(&format.DataFormat));
        for (ULONG id : {0u /* auto exposure */, 3u /* flat field */, 4u /* cross line */, 33u /* shading */}) {
            SetSetting(camera, id, 1);
        }
        pin.StartRunning();
        NoteFrame(seen, pin, 1);
        for (ULONG id : {23u /* refined demosaic */, 1u /* white balance */, 31u /* flat-field calibration */,
                         32u /* shading calibration */}) {
            SetSetting(camera, id, 1);
        }
        NoteFrame(seen, pin, 2);
        NoteFrame(seen, pin, 3);
        NoteSettings(seen, camera, "streaming");
        pin.Close();
    }
    NoteSettings(seen, camera, "after close");

    Note(seen, "allocations", standin::AllocationsMade() - allocationsBefore);
    const standin::UsbBusCounters bus = camera.bus->Counters();
    Note(seen, "bus URBs", bus.urbs - busBefore.urbs);
    Note(seen, "bus IN transfers", bus.inTransfersCompleted - busBefore.inTransfersCompleted);
    Note(seen, "bus OUT transfers", bus.outTransfers - busBefore.outTransfers);
    Note(seen, "bus aborts", bus.aborts - busBefore.aborts);
    Note(seen, "bus pipe resets", bus.pipeResets - busBefore.pipeResets);
    const standin::SrbLedger ledger = standin::Ledger();
    Note(seen, "SRBs issued", ledger.issued - ledgerBefore.issued);
    Note(seen, "SRBs completed", ledger.completed - ledgerBefore.completed);
    NoteRegistry(seen, "after close");
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(fuzzrig::SystemRootFolder())) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        seen.push_back({"file " + file.filename().string(), FileBytes(file)});
    }
    return seen;
}

std::string Difference(const Seen& fresh, const Seen& kept)
{
    for (size_t i = 0; i < std::min(fresh.size(), kept.size()); ++i) {
        if (fresh[i].first != kept[i].first) {
            return "observation " + std::to_string(i) + " is \"" + kept[i].first + "\" instead of \"" + fresh[i].first +
                   "\"";
        }
        if (fresh[i].second != kept[i].second) {
            return "\"" + fresh[i].first + "\" differs";
        }
    }
    return fresh.size() == kept.size()
               ? ""
               : "the probe saw " + std::to_string(kept.size()) + " things instead of " + std::to_string(fresh.size());
}

// One harness's inputs each, so that the harnesses' corpora replay side by side.
class KeptCameraHarnessTest : public testing::TestWithParam<const fuzzrig::CameraHarness*> {};

TEST_P(KeptCameraHarnessTest, EveryInputStartsFromTheCameraAsItCameUp)
{
    const std::vector<Input> inputs = EveryInput(*GetParam());
    ASSERT_FALSE(inputs.empty());

    Seen fresh;
    fuzzrig::FreshStandIn();
    {
        fuzzrig::Camera camera;
        fresh = Probe(camera);
    }
    fuzzrig::CheckClean();
    ASSERT_GT(fresh.size(), 100u);

    {
        fuzzrig::KeptCamera kept;
        const State cameUp = Keep(StateOf(kept.camera));
        EXPECT_EQ(Difference(fresh, Probe(kept.camera)), "") << "first input";
        kept.EndInput();
        EXPECT_EQ(Difference(cameUp, StateOf(kept.camera)), "") << "after the probe";
        for (const Input& before : inputs) {
            RunOn(kept.camera, before);
            kept.EndInput();
            EXPECT_EQ(Difference(cameUp, StateOf(kept.camera)), "") << "after " << before.name;
            EXPECT_EQ(Difference(fresh, Probe(kept.camera)), "") << "probe after " << before.name;
            kept.EndInput();
        }
    }
    fuzzrig::CheckClean();
}

INSTANTIATE_TEST_SUITE_P(Corpus, KeptCameraHarnessTest, testing::ValuesIn(kHarnesses),
                         [](const auto& info) { return std::string(info.param->name); });

// A capture buffer an earlier input's frame was written into is handed out
// again, and the request finds it as a fresh one: all zeros.
TEST(KeptCameraTest, ACaptureBufferOfAnEarlierInputComesBackAsZeros)
{
    constexpr uint32_t kWidth = 640;
    constexpr uint32_t kHeight = 480;
    constexpr uint32_t kImageBytes = kWidth * kHeight * 3;
    const KS_DATAFORMAT_VIDEOINFOHEADER format = fuzzrig::VideoFormat(kWidth, kHeight);
    {
        fuzzrig::KeptCamera kept;
        {
            fuzzrig::Pin pin(kept.camera);
            ASSERT_TRUE(pin.Open(&format.DataFormat));
            pin.StartRunning();
            const auto request = pin.Submit(kImageBytes);
            pin.SendFrame(fuzzrig::PatternBytes(size_t(kWidth) * kHeight, 1), kWidth, kHeight);
            ASSERT_TRUE(pin.RunFrameWork());
            fuzzrig::Pin::ExpectDelivered(*request, kImageBytes);
            ASSERT_TRUE(std::any_of(request->buffer.begin(), request->buffer.end(), [](uint8_t b) { return b != 0; }));
        }
        kept.EndInput();
        {
            fuzzrig::Pin pin(kept.camera);
            ASSERT_TRUE(pin.Open(&format.DataFormat));
            const auto request = pin.Submit(kImageBytes);
            ASSERT_EQ(request->buffer.size(), kImageBytes);
            EXPECT_TRUE(std::all_of(request->buffer.begin(), request->buffer.end(), [](uint8_t b) { return b == 0; }));
        }
        kept.EndInput();
    }
    fuzzrig::CheckClean();
}

// The kept camera still fails an input on what a teardown would report:
// here a block of pool the input allocated and never freed.
TEST(KeptCameraTest, ALeakOfAnInputIsReported)
{
    {
        fuzzrig::KeptCamera kept;
        // Violations are only recorded from here on, for this test to read
        // and for CheckClean to fail on.
        standin::SetViolationHook(nullptr);
        PVOID leaked = ExAllocatePoolWithTag(NonPagedPool, 100, kPoolTag);
        kept.EndInput();
        const std::vector<std::string> reported = standin::Violations();
        standin::ClearViolations();
        ExFreePool(leaked);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_NE(reported[0].find("leak: 100 bytes allocated at"), std::string::npos) << reported[0];
        EXPECT_NE(reported[0].find("test_kept_camera.cpp"), std::string::npos) << reported[0];
    }
    fuzzrig::CheckClean();
}

}  // namespace
