// The byte stream of the frame pipe: a sequence of transfers of any length,
// status and bytes completed on the frame endpoint under the manual clock,
// mixed with capture requests, frame work, delivery timer runs, cancels,
// format changes and restarts. Whatever the transfers, the frames assembled
// from them must stay inside the raw frames and the capture buffers, and
// every capture request must come back exactly once; a request that comes
// back with a frame never claims more bytes than its buffer holds.
//
// Input: U8 setup, then operations until the input ends (at most kMaxOps).
//   setup bits 0-1: offered format the pin opens with
//   setup bits 2-4: capture requests handed in at the start
//   setup bit 5:    from then on, one pool allocation in 16 fails (the U8
//                   that follows seeds the draw), up to and with the close
// One operation: U8 op, then its arguments.
//   op bits 0-2: 0 a transfer; 1 a capture request; 2 the frame work runs;
//                3 the clock advances; 4 the oldest open request is
//                cancelled; 5 the format changes; 6 one whole frame of the
//                current format; 7 stop and start again
//   a transfer:  op bits 3-5 status: 0-3 success, 4 babble, 5 transaction
//                error, 6 invalid parameter, 7 the U32 that follows;
//                U8 length kind: 0 a full read, 1 the frame's last, short
//                read, 2 empty, 3 the last read plus the signed U8 that
//                follows, 4 the U32 that follows (modulo 600000; longer than
//                a read babbles), other: the U16 that follows; U8 fill seed
//   a request:   U8 size: 0 the frame size, 1 one byte less, 2 twice, 3 none,
//                other: that many kilobytes
//   the clock:   U16 times 10,000 (1 ms each)
//   the format:  U8 offered format (low 2 bits)
#include <cstring>
#include <memory>

#include "driver/adapter/stream_descriptors.h"
#include "fuzz/harnesses.h"

namespace {

using fuzzrig::Fail;

constexpr size_t kMaxOps = 96;
constexpr uint32_t kLongestTransfer = 600000;

enum Op : uint8_t {
    kTransfer,
    kRequest,
    kWork,
    kClock,
    kCancel,
    kFormat,
    kWholeFrame,
    kRestart,
};

struct Request {
    std::shared_ptr<standin::ReadRequest> read;
    uint32_t bufferBytes;
    bool checked = false;
};

class Session {
public:
    Session(fuzzrig::Pin& pin, fuzzrig::FrameSize frame) : pin_(pin), frame_(frame) {}

    uint32_t FrameBytes() const { return uint32_t(frame_.width) * uint32_t(frame_.height); }

    void Submit(uint8_t sizeCode)
    {
        const uint32_t image = FrameBytes() * 3;
        uint32_t bytes;
        switch (sizeCode) {
        case 0:
            bytes = image;
            break;
        case 1:
            bytes = image - 1;
            break;
        case 2:
            bytes = 2 * image;
            break;
        case 3:
            bytes = 0;
            break;
        default:
            bytes = uint32_t(sizeCode) * 1024;
            break;
        }
        requests_.push_back({pin_.Submit(bytes), bytes});
    }

    void Transfer(fuzzrig::Reader& in, uint8_t op)
    {
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        switch ((op >> 3) & 7) {
        case 4:
            status = USBD_STATUS_BABBLE_DETECTED;
            break;
        case 5:
            status = USBD_STATUS_XACT_ERROR;
            break;
        case 6:
            status = USBD_STATUS_INVALID_PARAMETER;
            break;
        case 7:
            status = USBD_STATUS(in.U32());
            break;
        default:
            break;
        }
        const uint32_t last = FrameBytes() % kReadSlotBytes;
        uint32_t length;
        switch (const uint8_t kind = in.U8()) {
        case 0:
            length = kReadSlotBytes;
            break;
        case 1:
            length = last;
            break;
        case 2:
            length = 0;
            break;
        case 3:
            length = uint32_t(int64_t(last) + int8_t(in.U8()));
            break;
        case 4:
            length = in.U32() % kLongestTransfer;
            break;
        default:
            length = kind < 128 ? in.U16() : in.U16() % 1024;
            break;
        }
        if (length > kLongestTransfer) {
            length = kLongestTransfer;
        }
        const std::span<const uint8_t> bytes = fuzzrig::PatternBytes(length, in.U8());
        pin_.CompleteTransfer(bytes.data(), length, status);
    }

    void WholeFrame()
    {
        const uint32_t w = uint32_t(frame_.width);
        const uint32_t h = uint32_t(frame_.height);
        pin_.SendFrame(fuzzrig::PatternBytes(size_t(w) * h, ++frames_), w, h);
    }

    void Cancel()
    {
        for (Request& request : requests_) {
            if (!request.read->completed.load(std::memory_order_acquire)) {
                pin_.Stream().Cancel(request.read);
                return;
            }
        }
    }

    void ChangeFormat(uint8_t which)
    {
        const fuzzrig::FrameSize next = fuzzrig::kOfferedSizes[which & 3];
        const KS_DATAFORMAT_VIDEOINFOHEADER format = fuzzrig::VideoFormat(next.width, next.height);
        // A worker thread would finish the frame in work while the change
        // waits for it; under the manual clock nothing runs meanwhile.
        standin::RunWorkItems();
        const NTSTATUS status = pin_.Stream().SetFormat(&format.DataFormat);
        if (status == STATUS_SUCCESS) {
            frame_ = next;
        } else if (status != STATUS_NO_MATCH) {
            Fail("a format change completed with status " + std::to_string(status));
        }
    }

    void Restart()
    {
        standin::RunWorkItems();
        if (pin_.Stream().SetState(KSSTATE_STOP) != STATUS_SUCCESS) {
            Fail("STOP failed");
        }
        pin_.StartRunning();
    }

    // A request back with a frame claims no more than its buffer.
    void CheckCompleted()
    {
        for (Request& request : requests_) {
            if (request.checked || !request.read->completed.load(std::memory_order_acquire)) {
                continue;
            }
            request.checked = true;
            const ULONG used = request.read->header.DataUsed;
            if (request.read->status == STATUS_SUCCESS && used > request.bufferBytes) {
                Fail("a delivered frame claims " + std::to_string(used) + " bytes in a capture buffer of " +
                     std::to_string(request.bufferBytes));
            }
            if (request.read->status != STATUS_SUCCESS && used != 0) {
                Fail("a request returned without a frame has DataUsed " + std::to_string(used));
            }
        }
    }

    void Run(fuzzrig::Reader& in)
    {
        for (size_t n = 0; n < kMaxOps && in.Left() > 0; ++n) {
            const uint8_t op = in.U8();
            fuzzrig::CountWork("operations");
            switch (Op(op & 7)) {
            case kTransfer:
                Transfer(in, op);
                break;
            case kRequest:
                Submit(in.U8());
                break;
            case kWork:
                standin::RunWorkItems();
                break;
            case kClock:
                standin::AdvanceClock(LONGLONG(in.U16()) * 10000);
                break;
            case kCancel:
                Cancel();
                break;
            case kFormat:
                ChangeFormat(in.U8());
                break;
            case kWholeFrame:
                WholeFrame();
                break;
            case kRestart:
                Restart();
                break;
            }
            CheckCompleted();
        }
        pin_.RunFrameWork();
        CheckCompleted();
    }

    void Finish()
    {
        pin_.Close();
        CheckCompleted();
    }

private:
    fuzzrig::Pin& pin_;
    fuzzrig::FrameSize frame_;
    std::vector<Request> requests_;
    uint32_t frames_ = 0;
};

fuzzrig::Seeds MakeSeeds()
{
    using fuzzrig::Writer;
    fuzzrig::Seeds seeds;
    auto transfer = [](Writer& w, uint8_t statusCode, uint8_t kind, uint8_t seed) {
        w.U8(uint8_t(kTransfer | statusCode << 3)).U8(kind).U8(seed);
    };
    {
        // 1280 x 1024: full, full, short is a frame; a short read first is
        // abandoned; then delivery.
        Writer w;
        w.U8(0 | (2 << 2));
        transfer(w, 0, 1, 1);
        transfer(w, 0, 0, 2);
        transfer(w, 0, 0, 3);
        transfer(w, 0, 1, 4);
        w.U8(kWork).U8(kClock).U16(60);
        seeds.emplace_back("1280_resync_and_deliver", w.Take());
    }
    {
        // 640 x 480: every frame one short read; a wrong length, an error
        // and a babble in between; a cancel.
        Writer w;
        w.U8(3 | (3 << 2));
        transfer(w, 0, 1, 1);
        w.U8(kTransfer).U8(3).U8(0xFF).U8(9);
        transfer(w, 4, 1, 2);
        transfer(w, 5, 0, 3);
        transfer(w, 0, 1, 4);
        w.U8(kCancel).U8(kWork).U8(kClock).U16(30);
        w.U8(kTransfer).U8(4).U32(550000).U8(5);
        w.U8(kWholeFrame).U8(kWork).U8(kClock).U16(30);
        seeds.emplace_back("640_errors_and_cancel", w.Take());
    }
    {
        // A format change while frames wait for delivery, then frames of
        // the new size into buffers of the old.
        Writer w;
        w.U8(3 | (2 << 2));
        w.U8(kWholeFrame).U8(kWork).U8(kFormat).U8(0).U8(kClock).U16(60);
        w.U8(kRequest).U8(0).U8(kWholeFrame).U8(kWork).U8(kClock).U16(60);
        seeds.emplace_back("format_change_with_ready_frames", w.Take());
    }
    {
        // 1024 x 768 mid-frame format change, short buffers, restart.
        Writer w;
        w.U8(1 | (1 << 2));
        transfer(w, 0, 0, 1);
        w.U8(kFormat).U8(3);
        transfer(w, 0, 1, 2);
        w.U8(kRequest).U8(1).U8(kRequest).U8(3).U8(kWholeFrame).U8(kWork);
        w.U8(kRestart).U8(kRequest).U8(2).U8(kWholeFrame).U8(kWork).U8(kClock).U16(60);
        seeds.emplace_back("1024_mid_frame_change_and_restart", w.Take());
    }
    {
        // A long run at 800 x 600: frames with requests arriving in between,
        // odd lengths, every error class, the ready ring filled without a
        // clock, cancels, a format change back and forth, a restart.
        Writer w;
        w.U8(2 | (1 << 2));
        for (uint8_t round = 0; round < 6; ++round) {
            w.U8(kRequest).U8(0).U8(kRequest).U8(round == 2 ? 1 : 0);
            w.U8(kWholeFrame);
            transfer(w, uint8_t(4 + round % 3), 1, round);
            w.U8(kTransfer).U8(5).U16(uint16_t(1000 * round + 17)).U8(round);
            w.U8(kWholeFrame).U8(kWork).U8(kWholeFrame);
            if (round % 2 == 1) {
                w.U8(kClock).U16(25);
            }
            if (round == 3) {
                w.U8(kCancel).U8(kFormat).U8(3).U8(kWholeFrame).U8(kWork).U8(kFormat).U8(2);
            }
            if (round == 4) {
                w.U8(kRestart);
            }
        }
        w.U8(kClock).U16(200);
        seeds.emplace_back("800_long_run", w.Take());
        // The same with allocations failing.
        std::vector<uint8_t> failing = seeds.back().second;
        failing[0] |= 32;
        failing.insert(failing.begin() + 1, 7);
        seeds.emplace_back("800_long_run_failing_allocations", failing);
    }
    return seeds;
}

void RunInput(fuzzrig::Camera& camera, const uint8_t* data, size_t size)
{
    fuzzrig::Reader in(data, size);
    const uint8_t setup = in.U8();
    const fuzzrig::FrameSize frame = fuzzrig::kOfferedSizes[setup & 3];
    const int initialRequests = (setup >> 2) & 7;
    const bool injectFailures = (setup & 32) != 0;
    const uint8_t failureSeed = injectFailures ? in.U8() : 0;

    {
        fuzzrig::Pin pin(camera);
        const KS_DATAFORMAT_VIDEOINFOHEADER format = fuzzrig::VideoFormat(frame.width, frame.height);
        if (!pin.Open(&format.DataFormat)) {
            Fail("an offered format was refused at open");
        }
        pin.StartRunning();
        Session session(pin, frame);
        for (int i = 0; i < initialRequests; ++i) {
            session.Submit(0);
        }
        if (injectFailures) {
            pin.SetRunMayEnd(true);
            standin::FailAllocationsAtRandom(1.0 / 16, failureSeed);
        }
        session.Run(in);
        session.Finish();
        standin::StopFailingAllocations();
    }
}

}  // namespace

const fuzzrig::CameraHarness fuzzharness::kFrameStream{"frame_stream", MakeSeeds, RunInput};
