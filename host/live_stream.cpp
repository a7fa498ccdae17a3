/*
 * Keeps one pin streaming from a loop thread that alone submits, collects and forgets capture
 * requests. Completions arrive through a locked queue, and successful ones become the newest
 * frame, which waiting viewers share. Format changes, settings stores and the final stop are
 * posted to the same thread as commands whose callers block on a future; each stops the pin,
 * drains its requests and, except for the final stop or a missing camera, restarts it. control_
 * spans such a stop and restart, state_ guards what viewers read, and where both are held control_
 * is taken first.
 */
#include "host/live_stream.h"

#include <future>
#include <stdexcept>

namespace host {

namespace {

constexpr size_t kBuffers = 5;  // what the pin's allocator framing asks for
// Forty presentation times span 39 frame intervals.
constexpr size_t kFpsWindow = 40;
// Passing this limit only reports an error in the status; the pin keeps running.
constexpr std::chrono::seconds kStallLimit{5};
constexpr std::chrono::seconds kDrainLimit{5};

}  // namespace

// Completed capture requests and commands for the loop thread. Requests
// are pushed from the completing context (a DPC or a stop sweep).
struct LiveStream::Command {
    enum Kind { SwitchFormat, Store, Stop } kind;
    uint32_t width = 0, height = 0;
    std::promise<std::string> done;  // "" or the error
};

// Holds bare request pointers; the requests themselves are kept alive by outstanding_ until the
// loop thread has popped them.
class LiveStream::Completions {
public:
    void Push(standin::ReadRequest* request)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back(request);
        ready_.notify_one();
    }
    // A command posted once the loop has ended fails at once.
    std::future<std::string> Post(Command::Kind kind, uint32_t width = 0, uint32_t height = 0)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto command = std::make_unique<Command>(Command{kind, width, height, {}});
        std::future<std::string> done = command->done.get_future();
        // Tested under the lock Close takes, so a command is either refused here or failed by
        // Close, and no caller waits forever on its future.
        if (closed_) {
            command->done.set_value("the stream has stopped");
        } else {
            commands_.push_back(std::move(command));
            ready_.notify_one();
        }
        return done;
    }
    // The loop ends: commands still queued fail.
    void Close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (auto& command : commands_) command->done.set_value("the stream has stopped");
        commands_.clear();
    }
    // A completed request, else null after timeout, or (with commandsWake)
    // as soon as a command waits.
    standin::ReadRequest* Pop(std::chrono::milliseconds timeout, bool commandsWake)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // StopPin passes commandsWake as false: it already runs inside a command, and another one
        // waiting must not cut its waits short.
        if (!ready_.wait_for(lock, timeout, [&] { return !done_.empty() || (commandsWake && !commands_.empty()); }))
            return nullptr;
        // Woken by a command alone; the null sends Run back to TakeCommand.
        if (done_.empty()) return nullptr;
        standin::ReadRequest* request = done_.front();
        done_.pop_front();
        return request;
    }
    std::unique_ptr<Command> TakeCommand()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (commands_.empty()) return nullptr;
        std::unique_ptr<Command> command = std::move(commands_.front());
        commands_.pop_front();
        return command;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<standin::ReadRequest*> done_;
    std::deque<std::unique_ptr<Command>> commands_;
    bool closed_ = false;
};

LiveStream::LiveStream(Camera& camera, uint32_t width, uint32_t height)
    : camera_(camera), completions_(std::make_unique<Completions>())
{
    std::string error;
    std::vector<uint8_t> format = IntersectFormat(camera_, width, height, &error);
    if (format.empty()) throw std::runtime_error(error);
    NTSTATUS status = STATUS_SUCCESS;
    stream_ = camera_.Device().OpenStream(0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &status);
    if (!stream_) throw std::runtime_error("the pin refused the format");
    stream_->IndicateMasterClock(&clock_);
    {
        std::lock_guard<std::mutex> lock(state_);
        status_.width = width;
        status_.height = height;
        imageBytes_ = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())
                          ->VideoInfoHeader.bmiHeader.biSizeImage;
    }
    {
        std::lock_guard<std::mutex> lock(control_);
        StartPin();
    }
    // Started last, because Run submits at once and Submit does nothing until StartPin has set
    // running.
    loop_ = std::thread([this] { Run(); });
}

LiveStream::~LiveStream()
{
    Stop();
}

std::shared_ptr<const LiveFrame> LiveStream::NextFrame(uint64_t after, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_);
    // A viewer that passes 7 while frame 9 is the newest gets 9 at once and never sees 8. Setting
    // quit_ ends the wait early.
    newFrame_.wait_for(lock, timeout, [&] { return quit_ || (latest_ && latest_->sequence > after); });
    return latest_ && latest_->sequence > after ? latest_ : nullptr;
}

LiveStatus LiveStream::Status() const
{
    std::lock_guard<std::mutex> lock(state_);
    return status_;
}

void LiveStream::SwitchFormat(uint32_t width, uint32_t height)
{
    // Blocks until the loop thread has finished the command. Calling this from inside WithCamera
    // would deadlock, since Execute needs the control_ lock that the caller holds.
    std::string error = completions_->Post(Command::SwitchFormat, width, height).get();
    if (!error.empty()) throw std::runtime_error(error);
}

void LiveStream::StoreSettings()
{
    std::string error = completions_->Post(Command::Store).get();
    if (!error.empty()) throw std::runtime_error(error);
}

void LiveStream::Stop()
{
    // After the first Stop has joined the thread, later calls, including the destructor's, return
    // here.
    if (!loop_.joinable()) return;
    completions_->Post(Command::Stop).get();
    loop_.join();
}

void LiveStream::StartPin()
{
    stream_->SetState(KSSTATE_ACQUIRE);
    stream_->SetState(KSSTATE_PAUSE);
    stream_->SetState(KSSTATE_RUN);
    std::lock_guard<std::mutex> lock(state_);
    status_.running = true;
    status_.error.clear();
    // Times from before a stop would stretch the span over the pause and lower the rate.
    recentTimes_.clear();
}

void LiveStream::StopPin()
{
    // PAUSE from a stopped stream would start streaming again.
    if (CurrentState(*stream_) == KSSTATE_RUN) stream_->SetState(KSSTATE_PAUSE);
    stream_->SetState(KSSTATE_STOP);  // completes every held request; the driver stores the settings
    // Bounds the drain, so a request that never completes cannot hang the command.
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    // Requests collected here are dropped, even those carrying a frame: they are neither published
    // nor counted as cancelled.
    while (!outstanding_.empty() && std::chrono::steady_clock::now() < deadline) {
        if (standin::ReadRequest* done = completions_->Pop(std::chrono::milliseconds(100), false))
            outstanding_.erase(done);
    }
    std::lock_guard<std::mutex> lock(state_);
    status_.running = false;
}

void LiveStream::Submit()
{
    uint32_t bytes;
    {
        std::lock_guard<std::mutex> lock(state_);
        // Ends the resubmission after a failure or a stop; StartPin sets running again.
        if (!status_.running) return;
        bytes = imageBytes_;
    }
    Completions* completions = completions_.get();
    auto request = stream_->SubmitRead(bytes, 10, [completions](standin::ReadRequest& r) { completions->Push(&r); });
    // Even if the request has already completed, its pointer cannot be looked up before this entry
    // exists, because this same thread does the popping.
    outstanding_[request.get()] = request;
}

// Only records the state; the loop goes on serving commands, so Stop still works afterwards.
void LiveStream::Fail(const std::string& error)
{
    std::lock_guard<std::mutex> lock(state_);
    status_.running = false;
    status_.error = error;
}

void LiveStream::Publish(std::shared_ptr<standin::ReadRequest> request)
{
    auto frame = std::make_shared<LiveFrame>();
    // Cuts the buffer to the bytes used, and never grows it should DataUsed exceed its size.
    request->buffer.resize(std::min<size_t>(request->header.DataUsed, request->buffer.size()));
    frame->data = std::move(request->buffer);
    frame->pictureNumber = request->frameInfo.PictureNumber;
    frame->dropCount = request->frameInfo.DropCount;
    frame->presentationTime = request->header.PresentationTime.Time;
    {
        std::lock_guard<std::mutex> lock(state_);
        frame->width = status_.width;
        frame->height = status_.height;
        // The count is not reset by a restart, so sequences keep rising across format changes.
        frame->sequence = ++status_.delivered;
        status_.pictureNumber = frame->pictureNumber;
        status_.dropped = frame->dropCount;
        if (status_.running) status_.error.clear();  // frames came back after a stall
        recentTimes_.push_back(frame->presentationTime);
        if (recentTimes_.size() > kFpsWindow) recentTimes_.pop_front();
        // Forty times 500,000 units apart span 19,500,000, and 39 * 1e7 / 19,500,000 gives 20 fps.
        // A single time has span 0 and gives 0.
        const int64_t span = recentTimes_.back() - recentTimes_.front();
        status_.fps = span > 0 ? double(recentTimes_.size() - 1) * 1e7 / double(span) : 0;
        // Viewers still holding the previous frame keep it alive through their own pointer.
        latest_ = std::move(frame);
    }
    newFrame_.notify_all();
}

// Runs a command on the loop thread; false once the stream is closed.
bool LiveStream::Execute(Command& command)
{
    std::string error;
    {
        // Held from stop to restart, so that no WithCamera request falls between the two.
        std::lock_guard<std::mutex> lock(control_);
        StopPin();
        if (command.kind == Command::Stop) {
            stream_->Close();
            {
                std::lock_guard<std::mutex> stateLock(state_);
                // Set under state_, so a viewer between testing its condition and going to sleep
                // cannot miss the wake-up.
                quit_ = true;
            }
            newFrame_.notify_all();
            completions_->Close();
            command.done.set_value("");
            return false;
        }
        // The pin stays stopped, but returning true keeps the loop alive for later commands.
        if (!camera_.Bus().Connected()) {
            error = "camera removed";
            Fail(error);
            command.done.set_value(error);
            return true;
        }
        // An error does not skip the restart: the pin runs again at its old format and the caller
        // gets the error afterwards. Store needs nothing here, as the stop and restart are its
        // whole work.
        if (command.kind == Command::SwitchFormat) error = ApplyFormat(command.width, command.height);
        StartPin();
    }
    // The stop ended the earlier requests, so a full set is queued anew.
    for (size_t i = 0; i < kBuffers; ++i) Submit();
    command.done.set_value(error);
    return true;
}

std::string LiveStream::ApplyFormat(uint32_t width, uint32_t height)
{
    {
        std::lock_guard<std::mutex> lock(state_);
        latest_.reset();  // no viewer gets a frame of the old format after the change
    }
    std::string error;
    std::vector<uint8_t> format = IntersectFormat(camera_, width, height, &error);
    if (format.empty()) return error;
    if (!NT_SUCCESS(stream_->SetFormat(reinterpret_cast<const KSDATAFORMAT*>(format.data()))))
        return "the pin refused the format " + std::to_string(width) + "x" + std::to_string(height);
    // Reached only once the pin has accepted the format, so a refusal leaves the old size and
    // buffer length in force.
    std::lock_guard<std::mutex> lock(state_);
    status_.width = width;
    status_.height = height;
    imageBytes_ =
        reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
    return "";
}

void LiveStream::Run()
{
    for (size_t i = 0; i < kBuffers; ++i) Submit();
    auto lastDelivery = std::chrono::steady_clock::now();
    for (;;) {
        // Commands go before completions, so a steady flow of frames cannot hold one up.
        if (std::unique_ptr<Command> command = completions_->TakeCommand()) {
            if (!Execute(*command)) return;
            // Time spent stopping and restarting must not count as a stall.
            lastDelivery = std::chrono::steady_clock::now();
            continue;
        }
        standin::ReadRequest* done = completions_->Pop(std::chrono::milliseconds(100), true);
        if (!done) {
            // running stays true, and the next published frame clears the message.
            if (Status().running && std::chrono::steady_clock::now() - lastDelivery > kStallLimit) {
                std::lock_guard<std::mutex> lock(state_);
                status_.error = "no frame for " + std::to_string(kStallLimit.count()) + " s";
            }
            continue;
        }
        auto found = outstanding_.find(done);
        if (found == outstanding_.end()) continue;
        // Takes over ownership before the map entry goes, which keeps the request valid while it
        // is examined.
        std::shared_ptr<standin::ReadRequest> request = std::move(found->second);
        outstanding_.erase(found);
        if (request->status == STATUS_SUCCESS) {
            Publish(std::move(request));
            lastDelivery = std::chrono::steady_clock::now();
        } else {
            {
                std::lock_guard<std::mutex> lock(state_);
                ++status_.cancelled;
            }
            // The pin stays in RUN between commands, so a cancel in any other
            // state means the stream stopped under us (the camera left the bus).
            if (CurrentState(*stream_) != KSSTATE_RUN) {
                Fail(camera_.Bus().Connected() ? "the stream stopped" : "camera removed");
                // Skips the resubmission; the other cancelled requests come through here in turn,
                // and then the loop waits for commands.
                continue;
            }
        }
        // One new request for each one returned keeps the number queued constant.
        Submit();
    }
}

}  // namespace host
