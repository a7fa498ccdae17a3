// A pin kept running for an application that shows the picture while the
// settings change: the pin runs on its own thread with its capture buffers
// queued, hands every delivered frame to whoever asks for the newest one
// (each consumer skips what it is too slow for; the camera side never waits
// for a consumer), and changes its format as an application does: the pin
// stops (the driver stores the settings), takes the new format
// (SRB_SET_DATA_FORMAT, which loads them again) and runs again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/capture_graph.h"
#include "host/live_frame.h"

namespace host {

class LiveStream {
public:
    // Opens the pin at width x height and runs it; throws std::runtime_error
    // when the size is not one of the pin's or the pin refuses it.
    LiveStream(Camera& camera, uint32_t width, uint32_t height);
    ~LiveStream();  // Stop
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;

    // The newest frame whose sequence is above after, waiting up to timeout
    // for one; null when none came (or the stream has stopped).
    std::shared_ptr<const LiveFrame> NextFrame(uint64_t after, std::chrono::milliseconds timeout) const;
    LiveStatus Status() const;

    // Stops the pin, gives it the format of width x height and runs it
    // again. Throws std::runtime_error (the stream keeps its old format when
    // the pin refuses the new one).
    void SwitchFormat(uint32_t width, uint32_t height);
    // Stops the pin and runs it again at its format: the driver stores the
    // settings when its pin stops.
    void StoreSettings();
    // Stops the pin (the driver stores the settings) and closes it. Once.
    void Stop();

    // Runs f(camera) for a property request, never during a pin state
    // change: a setting written between the store at stop and the load of
    // a format change would be lost. One request at a time.
    template <class F>
    auto WithCamera(F&& f)
    {
        std::lock_guard<std::mutex> lock(control_);
        return f(camera_);
    }

private:
    struct Command;
    class Completions;
    void Run();
    bool Execute(Command& command);                            // loop thread
    std::string ApplyFormat(uint32_t width, uint32_t height);  // loop thread, control_ held
    void Submit();                                             // loop thread
    void StartPin();                                           // control_ held
    void StopPin();                                            // control_ held
    void Publish(std::shared_ptr<standin::ReadRequest>);       // loop thread
    void Fail(const std::string& error);

    Camera& camera_;
    std::unique_ptr<Completions> completions_;  // outlives stream_: completions may push until it closes
    std::unique_ptr<standin::Stream> stream_;
    // One owner: the loop thread. Capture requests by the address a completion hands back.
    std::map<standin::ReadRequest*, std::shared_ptr<standin::ReadRequest>> outstanding_;
    standin::MasterClock clock_;

    // Serialises property requests with the pin state changes.
    std::mutex control_;

    // Guarded by state_.
    mutable std::mutex state_;
    mutable std::condition_variable newFrame_;
    std::shared_ptr<const LiveFrame> latest_;
    LiveStatus status_;
    uint32_t imageBytes_ = 0;
    std::deque<int64_t> recentTimes_;  // presentation times for fps
    bool quit_ = false;

    std::thread loop_;
};

}  // namespace host
