#include "host/raw_playback.h"

namespace host {

namespace {

constexpr uint32_t kTransferBytes = 524288;

// Full transfers, then the final short one (possibly empty), as the camera sends them.
bool SendRaw(standin::UsbBus& bus, uint8_t endpoint, const std::vector<uint8_t>& raw)
{
    const uint32_t bytes = static_cast<uint32_t>(raw.size());
    uint32_t offset = 0;
    for (;;) {
        uint32_t length = bytes - offset >= kTransferBytes ? kTransferBytes : bytes - offset;
        if (!bus.WaitForPendingIn(endpoint, 1) || !bus.CompleteIn(endpoint, raw.data() + offset, length)) return false;
        offset += length;
        if (length < kTransferBytes) return true;
    }
}

}  // namespace

ManualCapture::ManualCapture(Camera& camera, const PlaybackOptions& options) : camera_(camera), options_(options)
{
    std::vector<uint8_t> format = IntersectFormat(camera, options.width, options.height, &error_);
    if (format.empty()) return;
    const auto* videoFormat = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
    imageBytes_ = videoFormat->VideoInfoHeader.bmiHeader.biSizeImage;
    period_ = videoFormat->VideoInfoHeader.AvgTimePerFrame;
    NTSTATUS status = STATUS_SUCCESS;
    stream_ = camera.Device().OpenStream(0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &status);
    if (!stream_) {
        error_ = "the pin refused the format";
        return;
    }
    try {
        if (options.afterOpen) options.afterOpen();
        stream_->IndicateMasterClock(&clock_);
        stream_->SetState(KSSTATE_ACQUIRE);
        stream_->SetState(KSSTATE_PAUSE);
        stream_->SetState(KSSTATE_RUN);
    } catch (...) {
        // No destructor runs after a constructor that throws: a pin left
        // paused would make the close wait for a delivery timer that only
        // this playback's clock moves.
        StopAndClose();
        throw;
    }
}

ManualCapture::~ManualCapture()
{
    StopAndClose();
}

void ManualCapture::StopAndClose()
{
    if (!stream_) return;
    stream_->SetState(KSSTATE_PAUSE);
    stream_->SetState(KSSTATE_STOP);
    standin::AdvanceClock(period_);  // the delivery timer's last run
    stream_->Close();
    stream_.reset();
}

std::optional<Frame> ManualCapture::Step(const std::function<bool()>& send)
{
    if (!stream_) return std::nullopt;
    std::shared_ptr<standin::ReadRequest> request = stream_->SubmitRead(imageBytes_);
    if (!send()) {
        error_ = "the frame could not be sent on the frame pipe";
        return std::nullopt;
    }
    standin::RunWorkItems();
    // The delivery timer runs every half period; the frame is due within a
    // period of its first run.
    for (int step = 0; step < 8 && !request->completed; ++step) standin::AdvanceClock(period_ / 2);
    if (!request->completed || request->status != STATUS_SUCCESS) {
        error_ = "the driver did not deliver the frame";
        return std::nullopt;
    }
    Frame frame;
    frame.header = request->header;
    frame.info = request->frameInfo;
    request->buffer.resize(std::min<size_t>(request->header.DataUsed, request->buffer.size()));
    frame.data = std::move(request->buffer);
    return frame;
}

std::optional<Frame> ManualCapture::StepRaw(const std::vector<uint8_t>& raw)
{
    if (raw.size() != size_t(options_.width) * options_.height) {
        error_ = "a raw frame does not hold width x height bytes";
        return std::nullopt;
    }
    return Step([&] { return SendRaw(camera_.StandInBus(), options_.frameEndpoint, raw); });
}

}  // namespace host
