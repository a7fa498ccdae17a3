// Property requests of the device sets and the stream sets: any set (ours or
// a random GUID), any id, any data size and bytes, get and set; sent both
// through the stream class's own checks against the property tables and as
// bare SRBs that reach the driver unchecked. Between and after them, frames
// may run through the pipeline with whatever the requests set.
//
// Input: U8 setup, U8 frames, [U8 seed], then requests until the input ends
// (at most kMaxRequests).
//   setup bits 0-1: 0 no pin; 1 pin open; 2 or 3 pin open and running
//   setup bit 2:    one pool allocation in 16 fails during the requests and
//                   the frames (the U8 seed that follows seeds the draw)
//   setup bits 4-5: which offered format the pin opens with
//   frames:         frames run after the requests (low 3 bits, pin running)
// One request: U8 op, U8 id, U8 size, [16 GUID bytes], [U32 id], [U16 size],
// then size data bytes (zeros past the input's end).
//   op bits 0-2: 0 device get, 1 device set, 2 device get bare, 3 device set
//                bare, 4 stream get, 5 stream get bare, 6 stream set bare,
//                7 one frame now (pin running)
//   op bits 3-5: set: 0, 4, 5, 6 camera settings; 1 video control;
//                2 connection; 3 dropped frames; 7 the GUID that follows
//   id:          0..254 taken modulo 48; 255: the U32 that follows
//   size:        0..239 as it is; 240..255: the U16 that follows
// Data buffers are heap blocks of exactly the request's size; a get buffer
// holds the request's bytes beforehand.
#include <cstring>
#include <memory>

#include "driver/adapter/stream_descriptors.h"
#include "fuzz/harnesses.h"
#include "tests/support/bare_property.h"

namespace {

using fuzzrig::Fail;

constexpr size_t kMaxRequests = 64;

enum Kind : uint8_t {
    kDeviceGet,
    kDeviceSet,
    kDeviceGetBare,
    kDeviceSetBare,
    kStreamGet,
    kStreamGetBare,
    kStreamSetBare,
    kFrameNow,
};

GUID SetOf(uint8_t selector, fuzzrig::Reader& in)
{
    switch (selector) {
    case 1:
        return PROPSETID_VIDCAP_VIDEOCONTROL;
    case 2:
        return KSPROPSETID_Connection;
    case 3:
        return PROPSETID_VIDCAP_DROPPEDFRAMES;
    case 7: {
        std::vector<uint8_t> bytes = in.Bytes(sizeof(GUID));
        bytes.resize(sizeof(GUID));
        GUID guid;
        std::memcpy(&guid, bytes.data(), sizeof guid);
        return guid;
    }
    default:
        return PROPSETID_CAMERA_SETTINGS;
    }
}

bool KnownStatus(NTSTATUS status)
{
    return status == STATUS_SUCCESS || status == STATUS_NOT_IMPLEMENTED || status == STATUS_BUFFER_TOO_SMALL ||
           status == STATUS_INVALID_PARAMETER;
}

struct Bench {
    fuzzrig::Camera& camera;
    fuzzrig::Pin& pin;
    bool running;
    fuzzrig::FrameSize frame;
    uint32_t frames = 0;

    void RunFrame()
    {
        if (!running) {
            return;
        }
        KSALLOCATOR_FRAMING framing{};
        if (pin.Stream().GetProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing,
                                     sizeof framing) != STATUS_SUCCESS) {
            Fail("allocator framing could not be read");
        }
        pin.Submit(framing.FrameSize);
        const uint32_t w = uint32_t(frame.width);
        const uint32_t h = uint32_t(frame.height);
        pin.SendFrame(fuzzrig::PatternBytes(size_t(w) * h, ++frames), w, h);
        pin.RunFrameWork();
    }

    // A bare request: the descriptor the stream class would have built, sent
    // without its table checks.
    NTSTATUS Bare(SRB_COMMAND command, const GUID& set, ULONG id, ULONG flags, PVOID data, ULONG size, ULONG* returned,
                  bool toStream)
    {
        if (toStream) return support::BareStreamProperty(pin.Stream(), command, set, id, flags, data, size, returned);
        return support::BareDeviceProperty(*camera.device, command, set, id, flags, data, size, returned);
    }

    void Request(fuzzrig::Reader& in)
    {
        const uint8_t op = in.U8();
        const uint8_t idByte = in.U8();
        const uint8_t sizeByte = in.U8();
        const Kind kind = Kind(op & 7);
        const GUID set = SetOf((op >> 3) & 7, in);
        const ULONG id = idByte == 255 ? in.U32() : idByte % 48;
        const ULONG size = sizeByte < 240 ? sizeByte : in.U16();
        std::vector<uint8_t> bytes = in.Bytes(size);
        bytes.resize(size);

        if (kind == kFrameNow) {
            RunFrame();
            return;
        }
        const bool needsPin = kind == kStreamGet || kind == kStreamGetBare || kind == kStreamSetBare;
        if (needsPin && !pin.IsOpen()) {
            return;
        }
        // A zero-size bare request may come without a buffer at all.
        std::unique_ptr<uint8_t[]> buffer;
        PVOID data = nullptr;
        if (size > 0 ||
            (kind != kDeviceGetBare && kind != kDeviceSetBare && kind != kStreamGetBare && kind != kStreamSetBare) ||
            (idByte & 1) != 0) {
            buffer = std::make_unique<uint8_t[]>(size);
            if (size > 0) {
                std::memcpy(buffer.get(), bytes.data(), size);
            }
            data = buffer.get();
        }

        ULONG returned = 0;
        NTSTATUS status = STATUS_SUCCESS;
        switch (kind) {
        case kDeviceGet:
            status = camera.device->GetDeviceProperty(set, id, data, size, &returned);
            break;
        case kDeviceSet:
            status = camera.device->SetDeviceProperty(set, id, data, size);
            break;
        case kDeviceGetBare:
            status = Bare(SRB_GET_DEVICE_PROPERTY, set, id, KSPROPERTY_TYPE_GET, data, size, &returned, false);
            break;
        case kDeviceSetBare:
            status = Bare(SRB_SET_DEVICE_PROPERTY, set, id, KSPROPERTY_TYPE_SET, data, size, &returned, false);
            break;
        case kStreamGet:
            status = pin.Stream().GetProperty(set, id, data, size, &returned);
            break;
        case kStreamGetBare:
            status = Bare(SRB_GET_STREAM_PROPERTY, set, id, KSPROPERTY_TYPE_GET, data, size, &returned, true);
            break;
        case kStreamSetBare:
            status = Bare(SRB_SET_STREAM_PROPERTY, set, id, KSPROPERTY_TYPE_SET, data, size, &returned, true);
            break;
        case kFrameNow:
            break;
        }
        if (!KnownStatus(status)) {
            Fail("a property request completed with status " + std::to_string(status));
        }
        const bool get = kind == kDeviceGet || kind == kDeviceGetBare || kind == kStreamGet || kind == kStreamGetBare;
        if (get && NT_SUCCESS(status) && returned > size) {
            Fail("a property get reports " + std::to_string(returned) + " bytes for a buffer of " +
                 std::to_string(size));
        }
    }
};

fuzzrig::Seeds MakeSeeds()
{
    using fuzzrig::Writer;
    fuzzrig::Seeds seeds;
    {
        // Every camera setting read back, with a 4-byte buffer (16 for id 18).
        Writer w;
        w.U8(1).U8(0);
        for (uint8_t id = 0; id < 38; ++id) {
            w.U8(kDeviceGet).U8(id).U8(id == 18 ? 16 : 4).Bytes("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", id == 18 ? 16 : 4);
        }
        seeds.emplace_back("get_every_setting", w.Take());
    }
    {
        // Settings that change the frame path, then frames.
        Writer w;
        w.U8(2 | (3 << 4)).U8(3);
        const uint32_t writes[][2] = {{6, 3},    {4, 1},  {14, 0xFFFFFFFF}, {15, 700}, {23, 1}, {29, 40},
                                      {11, 255}, {37, 2}, {32, 1},          {33, 1},   {3, 1},  {1, 1}};
        for (const auto& [id, value] : writes) {
            w.U8(kDeviceSet).U8(uint8_t(id)).U8(4).U32(value);
        }
        w.U8(kFrameNow).U8(0).U8(0);
        seeds.emplace_back("settings_then_frames_640", w.Take());
    }
    {
        // Camera data written with a huge geometry, then frames; offsets.
        Writer w;
        w.U8(2 | (2 << 4)).U8(2);
        w.U8(kDeviceSet).U8(18).U8(16).U32(0xFFFFFFFF).U32(0xFFFFFFFF).U32(5000).U32(7000);
        w.U8(kDeviceSet).U8(12).U8(4).U32(2000);
        w.U8(kDeviceSet).U8(17).U8(4).U32(1);
        w.U8(kDeviceGet).U8(18).U8(16).U32(0).U32(0).U32(0).U32(0);
        w.U8(kDeviceGet).U8(34).U8(4).U32(0);
        seeds.emplace_back("camera_data_800", w.Take());
    }
    {
        // The stream sets and video control, through the tables and bare.
        Writer w;
        w.U8(2).U8(0);
        w.U8(kStreamGet | (2 << 3)).U8(3).U8(24).Bytes(std::vector<uint8_t>(24).data(), 24);
        w.U8(kStreamGet | (3 << 3)).U8(0).U8(48).Bytes(std::vector<uint8_t>(48).data(), 48);
        w.U8(kStreamGetBare | (2 << 3)).U8(3).U8(8).U64(0);
        w.U8(kStreamSetBare | (1 << 3)).U8(3).U8(32).Bytes(std::vector<uint8_t>(32).data(), 32);
        w.U8(kDeviceGet | (1 << 3)).U8(1).U8(56).Bytes(std::vector<uint8_t>(56).data(), 56);
        w.U8(kDeviceGetBare | (1 << 3)).U8(0).U8(3).U8(0).U8(0).U8(0);
        w.U8(kDeviceSetBare).U8(18).U8(3).U8(1).U8(2).U8(3);
        w.U8(kDeviceGetBare | (7 << 3)).U8(255).U8(4).U64(1).U64(2).U32(1000).U32(0);
        seeds.emplace_back("stream_sets_and_bare", w.Take());
    }
    {
        // A bad-pixel detection run over the frames after it.
        Writer w;
        w.U8(2 | (3 << 4)).U8(7);
        w.U8(kDeviceSet).U8(30).U8(4).U32(1);
        w.U8(kDeviceSet).U8(31).U8(4).U32(0);
        w.U8(kDeviceSet).U8(0).U8(4).U32(1);
        seeds.emplace_back("bad_pixel_run_640", w.Take());
    }
    {
        // Settings, camera exchanges and frames with allocations failing.
        std::vector<uint8_t> failing = seeds[1].second;
        failing[0] |= 4;
        failing.insert(failing.begin() + 2, 3);
        seeds.emplace_back("settings_then_frames_failing_allocations", failing);
    }
    return seeds;
}

void RunInput(fuzzrig::Camera& camera, const uint8_t* data, size_t size)
{
    fuzzrig::Reader in(data, size);
    const uint8_t setup = in.U8();
    const uint8_t framesAfter = in.U8() & 7;
    const bool injectFailures = (setup & 4) != 0;
    const uint8_t failureSeed = injectFailures ? in.U8() : 0;
    const uint8_t pinMode = setup & 3;
    const fuzzrig::FrameSize frame = fuzzrig::kOfferedSizes[(setup >> 4) & 3];

    {
        fuzzrig::Pin pin(camera);
        Bench bench{camera, pin, false, frame};
        if (pinMode != 0) {
            const KS_DATAFORMAT_VIDEOINFOHEADER format = fuzzrig::VideoFormat(frame.width, frame.height);
            if (!pin.Open(&format.DataFormat)) {
                Fail("an offered format was refused at open");
            }
            if (pinMode >= 2) {
                pin.StartRunning();
                bench.running = true;
            }
        }
        if (injectFailures) {
            pin.SetRunMayEnd(true);
            standin::FailAllocationsAtRandom(1.0 / 16, failureSeed);
        }
        for (size_t n = 0; n < kMaxRequests && in.Left() > 0; ++n) {
            bench.Request(in);
        }
        for (uint8_t f = 0; f < framesAfter; ++f) {
            bench.RunFrame();
        }
        standin::StopFailingAllocations();
        pin.Close();
    }
}

}  // namespace

const fuzzrig::CameraHarness fuzzharness::kPropertyRequests{"property_requests", MakeSeeds, RunInput};
