// Frame-by-frame capture under the manual clock: the pin is opened and run,
// and each step sends one camera frame on the frame endpoint, runs the work
// item and fires the delivery timer until the frame is delivered. The
// driver's whole frame path (assembly, work item, delivery) runs, and every
// step is deterministic. The platform must run the manual clock and the bus
// must complete inline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/capture_graph.h"

namespace host {

struct PlaybackOptions {
    uint32_t width = 1280;
    uint32_t height = 1024;
    uint8_t frameEndpoint = 0x82;
    // Runs once the pin is open (its format applied), before it is started.
    std::function<void()> afterOpen;
};

class ManualCapture {
public:
    // Opens and starts the pin; on failure Ok() is false and Error() says why.
    ManualCapture(Camera& camera, const PlaybackOptions& options);
    // Stops and closes the pin.
    ~ManualCapture();
    ManualCapture(const ManualCapture&) = delete;
    ManualCapture& operator=(const ManualCapture&) = delete;

    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    // Queues one capture request, calls send (which must put one whole frame
    // on the frame endpoint, e.g. the camera's EmitFrame), and returns the
    // delivered frame; nullopt (with Error set) when none is delivered.
    std::optional<Frame> Step(const std::function<bool()>& send);
    // The same with the given raw bytes as the camera's frame.
    std::optional<Frame> StepRaw(const std::vector<uint8_t>& raw);

private:
    void StopAndClose();

    Camera& camera_;
    PlaybackOptions options_;
    std::string error_;
    uint32_t imageBytes_ = 0;
    int64_t period_ = 0;
    standin::MasterClock clock_;
    std::unique_ptr<standin::Stream> stream_;
};

}  // namespace host
