// Shared pieces of the fuzz harnesses: a front-to-back reader of the fuzz
// input, a fresh stand-in with the verifier turned into a crash, a small
// camera model behind the stand-in bus, and a rig that opens the capture pin
// under the manual clock and runs frames through it. The camera harnesses run
// every input on one kept camera (fuzz/kept_camera.h).
//
// Every harness drives the real driver through the stand-in: requests go in
// as SRBs through standin::Device and standin::Stream, transfers come back
// through standin::UsbBus. Nothing of the driver is called directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/adapter/camera_state.h"
#include "platform/ks.h"
#include "platform/standin.h"
#include "platform/stream_class_host.h"
#include "platform/usb_bus.h"
#include "tests/support/fake_usb_device.h"
#include "tests/support/usb_descriptors.h"
#include "tests/support/video_format.h"

namespace fuzzrig {

// ------------------------------------------------------------------ input
// Reads the input from its start; past its end every read yields zeros, so
// any input, however short, is a complete one.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t U8();
    uint16_t U16();  // little-endian, like the rest
    uint32_t U32();
    uint64_t U64();
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t n);
    std::vector<uint8_t> Rest();
    size_t Left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Builds seed inputs in the layout Reader reads.
class Writer {
public:
    Writer& U8(uint8_t v);
    Writer& U16(uint16_t v);
    Writer& U32(uint32_t v);
    Writer& U64(uint64_t v);
    Writer& Bytes(const void* p, size_t n);
    template <typename T>
    Writer& Raw(const T& value)
    {
        return Bytes(&value, sizeof value);
    }
    std::vector<uint8_t> Take() { return std::move(data_); }

private:
    std::vector<uint8_t> data_;
};

using Seeds = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
// With BAYERCAM_FUZZ_WRITE_SEEDS=DIR in the environment, writes the seeds as
// DIR/<name> and ends the process; otherwise does nothing. Called from
// LLVMFuzzerInitialize, so `harness -runs=0` with the variable set
// regenerates a harness's committed corpus.
void WriteSeedsIfAsked(const Seeds& seeds);

// -------------------------------------------------------------- verifier
// Prints the message and aborts: libFuzzer reports it as a crash and keeps
// the input.
[[noreturn]] void Fail(const std::string& what);

// A fresh stand-in, as a fresh load of the driver would find it: the
// stand-in reset in the clock mode, every verifier violation an immediate
// Fail, the driver's globals at their load-time values, the registry empty
// and in memory, an empty private system root folder, and the driver loaded.
void FreshStandIn(standin::ClockMode mode = standin::ClockMode::Manual);
// The private system root folder of this process (created on first use).
const std::string& SystemRootFolder();
// Empties it and makes it the stand-in's system root (which forgets the
// files written so far).
void EmptySystemRoot();
// After everything of the input is torn down: no live work, no live pool
// block, no violation; Fail otherwise.
void CheckClean();
// The next input on the same driver load finds what a fresh load would:
// the stand-in's next run (standin::EndRun), the driver's globals at their
// load-time values, the registry and the system root folder empty.
void StartNextRun();

// -------------------------------------------------------------- registry
// The key the driver keeps its settings under, and every value name it
// reads or writes there.
extern const wchar_t kSettingsKey[];
extern const std::vector<std::wstring> kSettingNames;
// A counted string over the text, which must outlive it.
UNICODE_STRING CountedString(const std::wstring& text);
struct StoredValue {
    NTSTATUS status;  // of the query, or of opening the key when it cannot be opened
    ULONG type = 0;
    std::vector<uint8_t> data;
    bool operator==(const StoredValue&) const = default;
};
// What the settings key holds under each of the driver's names.
std::map<std::wstring, StoredValue> SettingsValues();

// ------------------------------------------------------------ USB device
constexpr uint8_t kCommandEndpoint = 0x01;
constexpr uint8_t kFrameEndpoint = 0x82;
constexpr uint8_t kStatusEndpoint = 0x83;

using support::ConfigurationDescriptorBytes;
using support::DeviceDescriptorBytes;

// ------------------------------------------------------------------ rigs
using support::VideoFormat;
// The four offered sizes, in the descriptors' order.
struct FrameSize {
    LONG width;
    LONG height;
};
constexpr FrameSize kOfferedSizes[4] = {{1280, 1024}, {1024, 768}, {800, 600}, {640, 480}};

// One camera on a fake device behind its own bus (completions inline: a
// transfer completed by the harness runs ReadComplete in the harness's
// thread), brought up through the stand-in stream class. The device answers
// status reads at once with zeros; frame reads wait for the harness.
class Camera {
public:
    // Fails the input when the camera cannot be brought up.
    Camera();
    ~Camera();

    support::FakeUsbDevice model;
    std::unique_ptr<standin::UsbBus> bus;
    std::unique_ptr<standin::Device> device;
};

// The capture pin of a Camera under the manual clock.
class Pin {
public:
    explicit Pin(Camera& camera) : camera_(camera) {}
    ~Pin() { Close(); }

    // SRB_OPEN_STREAM with the format; false when the driver refused it.
    bool Open(const KSDATAFORMAT* format, NTSTATUS* status = nullptr);
    bool IsOpen() const { return stream_ != nullptr; }
    standin::Stream& Stream() { return *stream_; }
    // With allocation failures injected, the driver may end a run itself (a
    // port status query it cannot build ends streaming): the rig then accepts
    // reads that do not come back, as long as the pin reports KSSTATE_STOP.
    void SetRunMayEnd(bool mayEnd) { runMayEnd_ = mayEnd; }
    // Master clock, PAUSE (the reader has its ten reads in flight), RUN.
    void StartRunning();
    // Completes the oldest pending frame read with the bytes and status and
    // waits until the reader has all its reads in flight again (the read
    // completion runs in this thread, before this returns). False when the
    // run has ended instead (see SetRunMayEnd).
    bool CompleteTransfer(const uint8_t* data, uint32_t length, USBD_STATUS status = USBD_STATUS_SUCCESS);
    // W x H bytes in the frame pipe's transfer pattern.
    void SendFrame(std::span<const uint8_t> raw, uint32_t width, uint32_t height);
    std::shared_ptr<standin::ReadRequest> Submit(uint32_t bytes);
    // Runs the queued frame work and two frame periods of the delivery timer
    // (a period longer than kLongestPeriodRun runs as that long). Returns
    // whether that was enough time for a processed frame to be delivered.
    bool RunFrameWork(LONGLONG framePeriod = kDefaultPeriod);
    static constexpr LONGLONG kDefaultPeriod = 250000;
    static constexpr LONGLONG kLongestPeriodRun = 50'000'000;  // 5 s of stand-in time
    // Fails the input unless the request came back with a frame of `bytes`.
    static void ExpectDelivered(const standin::ReadRequest& request, ULONG bytes);
    // STOP (after the work still queued has run), then close. Every capture
    // request handed in has been completed when it returns, or the input fails.
    void Close();

private:
    // Waits for count reads in flight; false only when the run may end and did.
    bool WaitForReads(size_t count, const char* failure);

    Camera& camera_;
    bool runMayEnd_ = false;
    std::unique_ptr<standin::MasterClock> clock_;
    std::unique_ptr<standin::Stream> stream_;
    std::vector<std::shared_ptr<standin::ReadRequest>> requests_;
};

// Bytes of a raw frame from a small seed (a simple generator, so that an
// input of a few bytes stands for a whole frame). The bytes for a seed do
// not depend on the count: a shorter run is the start of a longer one.
// Valid until the next call.
std::span<const uint8_t> PatternBytes(size_t count, uint32_t seed);

// ------------------------------------------------------------- work done
// libFuzzer counts inputs, but one input of a frame harness may be one frame
// or a hundred: the frame harnesses count their work in its own unit too
// (the rig counts the whole frames it sends; frame_stream its operations).
void CountWork(const char* unit);
// From now on, print the work counted with its rate when the process exits,
// one line per unit ("==bayercam-fuzz== work: N frames in S s, R frames/s");
// fuzz/run.sh reads the lines.
void ReportWorkAtExit();

// ------------------------------------------------------------- harnesses
// A harness whose inputs run on a camera that is up, with no pin open: all
// but the descriptor harness (whose input is the bring-up) and the store
// harness (which needs no driver).
struct CameraHarness {
    const char* name;
    Seeds (*seeds)();
    // One input. It ends everything it started: the pin is closed, every
    // capture request has come back, no allocation failure is injected.
    void (*run)(Camera& camera, const uint8_t* data, size_t size);
};

}  // namespace fuzzrig
