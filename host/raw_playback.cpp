#include "host/raw_playback.h"

#include <memory>

namespace host {

namespace {

constexpr uint32_t kTransferBytes = 524288;

bool SendFrame(standin::UsbBus& bus, uint8_t endpoint, const std::vector<uint8_t>& raw, std::string* error) {
    const uint32_t bytes = static_cast<uint32_t>(raw.size());
    uint32_t offset = 0;
    // Full transfers, then the final short one (possibly empty).
    for (;;) {
        uint32_t length = bytes - offset >= kTransferBytes ? kTransferBytes : bytes - offset;
        if (!bus.WaitForPendingIn(endpoint, 1) || !bus.CompleteIn(endpoint, raw.data() + offset, length)) {
            *error = "the driver stopped reading the frame pipe";
            return false;
        }
        offset += length;
        if (length < kTransferBytes) return true;
    }
}

}  // namespace

std::vector<Frame> PlayRawFrames(Camera& camera, const PlaybackOptions& options,
                                 const std::vector<std::vector<uint8_t>>& rawFrames, std::string* error) {
    std::vector<Frame> frames;
    std::vector<uint8_t> format = IntersectFormat(camera, options.width, options.height, error);
    if (format.empty()) return frames;
    const auto* videoFormat = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
    const uint32_t imageBytes = videoFormat->VideoInfoHeader.bmiHeader.biSizeImage;
    const int64_t period = videoFormat->VideoInfoHeader.AvgTimePerFrame;

    NTSTATUS status = STATUS_SUCCESS;
    std::unique_ptr<standin::Stream> stream =
        camera.Device().OpenStream(0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &status);
    if (!stream) {
        *error = "the pin refused the format";
        return frames;
    }
    if (options.afterOpen) options.afterOpen();
    standin::MasterClock clock;
    stream->IndicateMasterClock(&clock);
    stream->SetState(KSSTATE_ACQUIRE);
    stream->SetState(KSSTATE_PAUSE);
    stream->SetState(KSSTATE_RUN);

    for (const std::vector<uint8_t>& raw : rawFrames) {
        if (raw.size() != size_t(options.width) * options.height) {
            *error = "a raw frame does not hold width x height bytes";
            break;
        }
        std::shared_ptr<standin::ReadRequest> request = stream->SubmitRead(imageBytes);
        if (!SendFrame(camera.Bus(), options.frameEndpoint, raw, error)) break;
        standin::RunWorkItems();
        // The delivery timer runs every half period; the frame is due within
        // a period of the first run.
        for (int step = 0; step < 8 && !request->completed; ++step) standin::AdvanceClock(period / 2);
        if (!request->completed || request->status != STATUS_SUCCESS) {
            *error = "the driver did not deliver the frame";
            break;
        }
        Frame frame;
        frame.header = request->header;
        frame.info = request->frameInfo;
        request->buffer.resize(std::min<size_t>(request->header.DataUsed, request->buffer.size()));
        frame.data = std::move(request->buffer);
        frames.push_back(std::move(frame));
    }
    stream->SetState(KSSTATE_PAUSE);
    stream->SetState(KSSTATE_STOP);
    standin::AdvanceClock(period);  // the delivery timer's last run
    stream->Close();
    return frames;
}

}  // namespace host
