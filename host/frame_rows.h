// The pin delivers RGB24 bottom-up, as a bitmap stores it; most Linux
// programs take rows top first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace host {

// The rows of frame (rowBytes each) in the opposite order, into out, of the
// same size.
void ReverseRows(std::span<const uint8_t> frame, size_t rowBytes, std::span<uint8_t> out);

}  // namespace host
