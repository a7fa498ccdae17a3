// Raw frames for the driver's frame pipe: bytes with a recognisable pattern,
// and the pieces one frame arrives in.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace support {

// A simple generator of bytes from a small seed, so that a seed stands for a
// whole frame. The bytes do not depend on how they are asked for: a shorter
// fill is the start of a longer one, and Fill goes on where it stopped.
class PatternGenerator {
public:
    explicit PatternGenerator(uint32_t seed);
    void Fill(std::span<uint8_t> bytes);

private:
    uint32_t state_;
};

// The seed's bytes from the start.
void FillPattern(std::span<uint8_t> bytes, uint32_t seed);

// One frame completes the frame pipe's pending transfers in order: full
// reads, then what is left, which is an empty transfer when the frame fills
// its reads exactly.
using CompleteTransfer = std::function<bool(const uint8_t* data, uint32_t length)>;
// Hands the frame to complete piece by piece, stopping at the first piece it
// refuses; true when every piece went.
bool FeedFrame(std::span<const uint8_t> frame, const CompleteTransfer& complete);

}  // namespace support
