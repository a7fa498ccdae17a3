// The frame sizes the capture pin offers, read from the driver's format
// table, for checking a size before any camera is brought up.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace host {

// (width, height) in the pin's order of preference.
std::vector<std::pair<uint32_t, uint32_t>> PinFrameSizes();

}  // namespace host
