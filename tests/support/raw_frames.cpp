#include "tests/support/raw_frames.h"

#include <algorithm>

#include "driver/adapter/camera_state.h"

namespace support {

void FillPattern(std::span<uint8_t> bytes, uint32_t seed)
{
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = uint8_t(state >> 24);
    }
}

bool FeedFrame(std::span<const uint8_t> frame, const CompleteTransfer& complete)
{
    for (size_t offset = 0;;) {
        const uint32_t length = uint32_t(std::min<size_t>(kReadSlotBytes, frame.size() - offset));
        if (!complete(frame.data() + offset, length)) {
            return false;
        }
        offset += length;
        if (length < kReadSlotBytes) {
            return true;
        }
    }
}

}  // namespace support
