#include "fuzz/fuzz_rig.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "driver/adapter/adapter.h"
#include "fuzz/temporary_base.h"
#include "tests/support/driver_under_test.h"
#include "tests/support/raw_frames.h"
#include "tests/support/temporary_folder.h"

namespace fuzzrig {

namespace {

// How long the rig waits, in real time, for the reader thread to have its
// reads in flight: a guard against a hung reader on a loaded machine, not a
// statement about speed.
constexpr int kReaderWaitMs = 30000;

// Capture buffers of requests gone by, handed out again by size and cleared,
// so that a request finds what a fresh buffer of zeros offers. A buffer of a
// frame's size is a large block, which the allocator maps afresh each time:
// faulting its pages in cost more than the frame's own work. A buffer keeps
// exactly its size, so an access past it is still one past a heap block.
class SpareCaptureBuffers {
public:
    // Empty, with room for exactly `bytes` when a spare one has it.
    std::vector<uint8_t> Take(uint32_t bytes)
    {
        // A request the stand-in still holds keeps its buffer until later.
        std::erase_if(retired_, [&](std::shared_ptr<standin::ReadRequest>& request) {
            if (request.use_count() != 1) {
                return false;
            }
            std::vector<uint8_t>& buffer = request->buffer;
            if (!buffer.empty() && buffer.capacity() == buffer.size() && spare_.size() < kMaxSpare) {
                spare_.push_back(std::move(buffer));
            }
            return true;
        });
        for (auto it = spare_.begin(); it != spare_.end(); ++it) {
            if (it->capacity() == bytes) {
                std::vector<uint8_t> buffer = std::move(*it);
                spare_.erase(it);
                buffer.clear();
                return buffer;
            }
        }
        return {};
    }
    void Retire(std::vector<std::shared_ptr<standin::ReadRequest>>& requests)
    {
        retired_.insert(retired_.end(), requests.begin(), requests.end());
        requests.clear();
    }

private:
    static constexpr size_t kMaxSpare = 16;
    std::vector<std::shared_ptr<standin::ReadRequest>> retired_;
    std::vector<std::vector<uint8_t>> spare_;
};

SpareCaptureBuffers& SpareBuffers()
{
    static SpareCaptureBuffers* const spare = new SpareCaptureBuffers;
    return *spare;
}

}  // namespace

// ------------------------------------------------------------------ input
uint8_t Reader::U8()
{
    // At the end at_ stays equal to size_, so Left() remains 0 and cannot wrap around.
    return at_ < size_ ? data_[at_++] : 0;
}

uint16_t Reader::U16()
{
    // The low half is read in its own statement because the operands of | have no fixed evaluation
    // order. Bytes 34 12 give 0x1234.
    const uint16_t low = U8();
    return uint16_t(low | uint16_t(U8()) << 8);
}

uint32_t Reader::U32()
{
    const uint32_t low = U16();
    return low | uint32_t(U16()) << 16;
}

uint64_t Reader::U64()
{
    const uint64_t low = U32();
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return low | uint64_t(U32()) << 32;
}

std::vector<uint8_t> Reader::Bytes(size_t n)
{
    // Comparing n with Left(), instead of adding it to at_, keeps a huge n from overflowing.
    const size_t take = n < Left() ? n : Left();
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
}

std::vector<uint8_t> Reader::Rest()
{
    return Bytes(Left());
}

Writer& Writer::U8(uint8_t v)
{
    data_.push_back(v);
    return *this;
}

Writer& Writer::U16(uint16_t v)
{
    return U8(uint8_t(v)).U8(uint8_t(v >> 8));
}

Writer& Writer::U32(uint32_t v)
{
    return U16(uint16_t(v)).U16(uint16_t(v >> 16));
}

Writer& Writer::U64(uint64_t v)
{
    return U32(uint32_t(v)).U32(uint32_t(v >> 32));
}

Writer& Writer::Bytes(const void* p, size_t n)
{
    // Copies memory as it lies, so a value written through Raw keeps the host's byte order and its
    // padding.
    const auto* bytes = static_cast<const uint8_t*>(p);
    data_.insert(data_.end(), bytes, bytes + n);
    return *this;
}

void WriteSeedsIfAsked(const Seeds& seeds)
{
    const char* dir = std::getenv("BAYERCAM_FUZZ_WRITE_SEEDS");
    if (dir == nullptr || *dir == 0) {
        return;
    }
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // A failed open also sets the stream's fail state, so this one test covers both opening
        // and writing.
        if (!out) {
            Fail("cannot write seed " + name + " into " + dir);
        }
    }
    std::fprintf(stderr, "wrote %zu seeds into %s\n", seeds.size(), dir);
    // _Exit ends the process from inside initialization, without static destructors or atexit
    // handlers.
    std::_Exit(0);
}

// -------------------------------------------------------------- verifier
namespace {

// What a fresh load of the driver image holds.
void LoadTimeGlobals()
{
    if (support::PipelineStillHeld()) {
        Fail("a camera of the previous input still owns the pipeline buffers");
    }
    support::ResetDriverStatics();
}

}  // namespace

void Fail(const std::string& what)
{
    std::fprintf(stderr, "==bayercam-fuzz== FAILURE: %s\n", what.c_str());
    std::fflush(stderr);
    // abort does not unwind the stack, so no Pin or Camera destructor runs and reports a second
    // failure over the first.
    std::abort();
}

const std::string& SystemRootFolder()
{
    static const support::TemporaryFolder folder("bayercam-fuzz", TemporaryBase());
    if (folder.Path().empty()) {
        Fail("cannot create a system root folder under " + TemporaryBase());
    }
    return folder.Path();
}

void FreshStandIn(standin::ClockMode mode)
{
    standin::Reset(mode);
    standin::SetViolationHook([](const std::string& message) { Fail("stand-in violation: " + message); });
    LoadTimeGlobals();
    EmptySystemRoot();
    standin::SetRegistryStore("");
    if (standin::LoadDriver(support::TheDriverUnderTest().entry) != STATUS_SUCCESS) {
        Fail("DriverEntry failed");
    }
}

void StartNextRun()
{
    // Unlike FreshStandIn, this neither sets the hook or clock mode nor loads the driver again, so
    // FreshStandIn must have run earlier in the process.
    standin::EndRun();
    LoadTimeGlobals();
    EmptySystemRoot();
    standin::SetRegistryStore("");
}

void EmptySystemRoot()
{
    const std::string& root = SystemRootFolder();
    // Looked at after every input of a kept camera: kept open, read again.
    static DIR* const folder = ::opendir(root.c_str());
    if (folder == nullptr) {
        Fail("cannot read the system root folder " + root);
    }
    ::rewinddir(folder);
    // Names are gathered first and removed afterwards, because what readdir returns for a folder
    // changed during the walk is unspecified.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        // Removing these two entries would reach the folder itself and its parent.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    for (const std::string& name : names) {
        std::filesystem::remove_all(std::filesystem::path(root) / name);
    }
    standin::SetSystemRoot(root);
}

void CheckClean()
{
    // Each report goes through the violation hook, which fails the input.
    standin::ReportLiveWork();
    standin::ReportLeaks();
    if (const std::vector<std::string> violations = standin::Violations(); !violations.empty()) {
        Fail("stand-in violation: " + violations.front());
    }
    if (support::PipelineStillHeld()) {
        Fail("the pipeline buffers are still owned after the camera went");
    }
}

// -------------------------------------------------------------- registry
const wchar_t kSettingsKey[] = L"\\Registry\\Machine\\SOFTWARE\\KESTRANCAM";

const std::vector<std::wstring> kSettingNames = {
    L"Gamma",     L"ColorAdjustType", L"Exposal",        L"R_Gain",     L"G_Gain",     L"B_Gain",   L"ALL_Gain",
    L"Contrast",  L"CrossX",          L"CrossY",         L"BWPreview",  L"CrossLine",  L"LightAVG", L"CrossMid",
    L"OffsetMid", L"ClearView",       L"ClearViewParam", L"LightModel", L"VideoModel", L"Control",  L"H_Off1600",
    L"V_Off1600", L"H_Off1280",       L"V_Off1280",      L"H_Off1024",  L"V_Off1024",  L"H_Off800", L"V_Off800",
    L"H_Off640",  L"V_Off640",        L"H_Off2048",      L"V_Off2048",
};

UNICODE_STRING CountedString(const std::wstring& text)
{
    UNICODE_STRING s;
    s.Buffer = const_cast<wchar_t*>(text.data());
    // Lengths count bytes, not characters, and leave out the terminator. They are 16 bits wide, so
    // the text must stay below 65536 bytes.
    s.Length = USHORT(text.size() * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    return s;
}

std::map<std::wstring, StoredValue> SettingsValues()
{
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, kSettingsKey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    const NTSTATUS opened = ZwOpenKey(&key, KEY_READ, &attributes);
    std::map<std::wstring, StoredValue> values;
    // One buffer serves all names, with room for the fixed header and 70000 bytes of data. A
    // larger value does not return STATUS_SUCCESS and is recorded by its status alone.
    std::vector<uint8_t> buffer(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 70000);
    for (const std::wstring& name : kSettingNames) {
        StoredValue value;
        // If the key cannot be opened, each name still gets an entry, carrying the open status,
        // type 0 and no data.
        value.status = opened;
        if (NT_SUCCESS(opened)) {
            UNICODE_STRING valueName = CountedString(name);
            ULONG length = 0;
            value.status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(),
                                           ULONG(buffer.size()), &length);
        }
        if (value.status == STATUS_SUCCESS) {
            KEY_VALUE_PARTIAL_INFORMATION header;
            // Copying the fields before Data into a real structure avoids reading the byte buffer
            // through a pointer of another type.
            std::memcpy(&header, buffer.data(), offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
            value.type = header.Type;
            const uint8_t* data = buffer.data() + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            value.data.assign(data, data + header.DataLength);
        }
        values[name] = value;
    }
    if (NT_SUCCESS(opened)) {
        ZwClose(key);
    }
    return values;
}

// ------------------------------------------------------------------ rigs
Camera::Camera()
{
    standin::UsbBusOptions options;
    options.inlineCompletion = true;
    // Kept for every input of a run: what the driver sends is not kept.
    model.recordOut = false;
    bus = std::make_unique<standin::UsbBus>(model, options);
    model.SetLink(bus.get());
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    device = standin::Device::Create(bus->PhysicalDeviceObject(), &status);
    if (device == nullptr) {
        Fail("the camera could not be brought up (status " + std::to_string(status) + ")");
    }
}

Camera::~Camera()
{
    // The device goes before the bus whose physical device object it was created on; the model, a
    // member, outlives both.
    device.reset();
    bus.reset();
}

bool Pin::Open(const KSDATAFORMAT* format, NTSTATUS* status)
{
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    stream_ = camera_.device->OpenStream(0, format, &opened);
    if (status != nullptr) {
        *status = opened;
    }
    return stream_ != nullptr;
}

void Pin::StartRunning()
{
    clock_ = std::make_unique<standin::MasterClock>();
    if (stream_->IndicateMasterClock(clock_.get()) != STATUS_SUCCESS) {
        Fail("SRB_INDICATE_MASTER_CLOCK failed");
    }
    if (stream_->SetState(KSSTATE_PAUSE) != STATUS_SUCCESS) {
        Fail("PAUSE failed");
    }
    // RUN is sent after the reads are in flight. If the run has already ended, RUN is skipped and
    // the pin stays stopped.
    if (!WaitForReads(kReadSlotCount, "the reader did not put its reads in flight after PAUSE")) {
        return;
    }
    if (stream_->SetState(KSSTATE_RUN) != STATUS_SUCCESS) {
        Fail("RUN failed");
    }
}

bool Pin::WaitForReads(size_t count, const char* failure)
{
    if (!runMayEnd_) {
        if (!camera_.bus->WaitForPendingIn(kFrameEndpoint, count, kReaderWaitMs)) {
            Fail(failure);
        }
        return true;
    }
    // The reader ends a run in its own thread, which the bus does not hear
    // of: the pin's state is looked at between short waits.
    constexpr int kSliceMs = 5;
    // At 5 ms a slice this makes up to 6000 rounds. The state is looked at before each wait, so a
    // run that has already stopped returns at once.
    for (int waited = 0; waited < kReaderWaitMs; waited += kSliceMs) {
        KSSTATE state = KSSTATE_RUN;
        if (stream_->GetState(&state) == STATUS_SUCCESS && state == KSSTATE_STOP) {
            return false;
        }
        if (camera_.bus->WaitForPendingIn(kFrameEndpoint, count, kSliceMs)) {
            return true;
        }
    }
    Fail(failure);
}

bool Pin::CompleteTransfer(const uint8_t* data, uint32_t length, USBD_STATUS status)
{
    if (!WaitForReads(1, "no frame read pending")) {
        return false;
    }
    if (!camera_.bus->CompleteIn(kFrameEndpoint, data, length, status)) {
        Fail("the pending frame read could not be completed");
    }
    // After an error the reader aborts and resets the pipe first; either way
    // all its reads must come back.
    return WaitForReads(kReadSlotCount, "the reader did not bring its reads back in flight");
}

void Pin::SendFrame(std::span<const uint8_t> raw, uint32_t width, uint32_t height)
{
    CountWork("frames");
    support::FeedFrame(raw.first(size_t(width) * height),
                       [this](const uint8_t* data, uint32_t length) { return CompleteTransfer(data, length); });
}

std::shared_ptr<standin::ReadRequest> Pin::Submit(uint32_t bytes)
{
    auto request = stream_->SubmitRead(bytes, 0, {}, SpareBuffers().Take(bytes));
    requests_.push_back(request);
    return request;
}

bool Pin::RunFrameWork(LONGLONG framePeriod)
{
    // A format may ask for any period; the stand-in clock is not run for
    // ages, so with a very long one the frame simply stays ready.
    const LONGLONG period = framePeriod > 0 && framePeriod <= kLongestPeriodRun ? framePeriod : kLongestPeriodRun;
    // Nothing queued runs by itself here: the first call processes frames, the clock then fires
    // the delivery timer, and the second call runs work queued meanwhile. The default period of
    // 250000 (25 ms) advances the clock by 50 ms; a period of 0 advances it by 10 s and returns
    // false.
    standin::RunWorkItems();
    standin::AdvanceClock(2 * period);
    standin::RunWorkItems();
    return framePeriod > 0 && framePeriod <= kLongestPeriodRun;
}

void Pin::ExpectDelivered(const standin::ReadRequest& request, ULONG bytes)
{
    // The status and byte count are read after completion has been seen, since before that they
    // are not final.
    if (!request.completed.load(std::memory_order_acquire)) {
        Fail("a frame sent in its transfer pattern to a waiting request was not delivered");
    }
    if (request.status != STATUS_SUCCESS || request.header.DataUsed != bytes) {
        Fail("a delivered frame came back with status " + std::to_string(request.status) + " and " +
             std::to_string(request.header.DataUsed) + " bytes instead of " + std::to_string(bytes));
    }
}

void Pin::Close()
{
    if (stream_ == nullptr) {
        return;
    }
    standin::RunWorkItems();
    stream_->SetState(KSSTATE_STOP);
    standin::RunWorkItems();
    stream_->Close();
    stream_.reset();
    for (const auto& request : requests_) {
        if (!request->completed.load(std::memory_order_acquire)) {
            Fail("a capture request was not completed when the pin closed");
        }
    }
    SpareBuffers().Retire(requests_);
    clock_.reset();
}

std::span<const uint8_t> PatternBytes(size_t count, uint32_t seed)
{
    // Frames and transfers ask for the same seeds again and again: the bytes
    // of the last few seeds are kept, in storage taken once, so that an
    // input allocates nothing here that outlives it (libFuzzer runs an input
    // that does again, looking for a leak). A longer run of a kept seed goes
    // on from where its bytes end.
    struct Generated {
        uint32_t seed = 0;
        support::PatternGenerator generator{0};  // where bytes ends
        std::vector<uint8_t> bytes;
    };
    constexpr size_t kSeedsKept = 32;
    static Generated kept[kSeedsKept];
    static size_t next = 0;
    Generated* slot = nullptr;
    for (Generated& g : kept) {
        if (g.seed == seed && !g.bytes.empty()) {
            slot = &g;
        }
    }
    if (slot == nullptr) {
        slot = &kept[next];
        next = (next + 1) % kSeedsKept;
        slot->seed = seed;
        slot->generator = support::PatternGenerator(seed);
        slot->bytes.clear();
    }
    if (slot->bytes.size() < count) {
        slot->bytes.reserve(std::max<size_t>(count, kRawFrameBytes));
        const size_t made = slot->bytes.size();
        slot->bytes.resize(count);
        slot->generator.Fill(std::span<uint8_t>(slot->bytes).subspan(made));
    }
    return {slot->bytes.data(), count};
}

namespace {

struct WorkCount {
    const char* unit;
    uint64_t count;
};
// A harness counts in one or two units: a short list, no allocation.
WorkCount workCounts[4];
std::chrono::steady_clock::time_point workStart;

}  // namespace

void CountWork(const char* unit)
{
    for (WorkCount& work : workCounts) {
        if (work.unit == nullptr) {
            work.unit = unit;
        }
        if (std::strcmp(work.unit, unit) == 0) {
            ++work.count;
            return;
        }
    }
    Fail(std::string("more units of work than counted: ") + unit);
}

void ReportWorkAtExit()
{
    workStart = std::chrono::steady_clock::now();
    std::atexit([] {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - workStart).count();
        for (const WorkCount& work : workCounts) {
            if (work.unit != nullptr) {
                std::fprintf(stderr, "==bayercam-fuzz== work: %llu %s in %.0f s, %.1f %s/s\n",
                             static_cast<unsigned long long>(work.count), work.unit, seconds,
                             seconds > 0 ? double(work.count) / seconds : 0.0, work.unit);
            }
        }
    });
}

}  // namespace fuzzrig
