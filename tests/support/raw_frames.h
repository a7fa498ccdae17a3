// Raw frames for the driver's frame pipe: bytes with a recognisable pattern,
// and the pieces one frame arrives in.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace support {

// Fills the bytes from a small seed with a simple generator, so that a seed
// stands for a whole frame. The bytes do not depend on the count: a shorter
// fill is the start of a longer one.
void FillPattern(std::span<uint8_t> bytes, uint32_t seed);

// One frame completes the frame pipe's pending transfers in order: full
// reads, then what is left, which is an empty transfer when the frame fills
// its reads exactly.
using CompleteTransfer = std::function<bool(const uint8_t* data, uint32_t length)>;
// Hands the frame to complete piece by piece, stopping at the first piece it
// refuses; true when every piece went.
bool FeedFrame(std::span<const uint8_t> frame, const CompleteTransfer& complete);

}  // namespace support
