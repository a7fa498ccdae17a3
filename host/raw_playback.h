// Plays raw Bayer frames into the pin exactly as the camera would send them
// on its frame endpoint, under the manual clock, and collects the processed
// frame of each: the driver's whole frame path (assembly, work item, delivery)
// runs on them, deterministically.
#pragma once

#include <cstdint>
#include <functional>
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

// The platform must run the manual clock and the bus must complete inline.
// Each raw frame must hold width x height bytes. Returns the delivered
// frames in order; on failure returns what was delivered and sets *error.
std::vector<Frame> PlayRawFrames(Camera& camera, const PlaybackOptions& options,
                                 const std::vector<std::vector<uint8_t>>& rawFrames, std::string* error);

}  // namespace host
