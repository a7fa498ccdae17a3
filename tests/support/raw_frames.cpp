#include "tests/support/raw_frames.h"

#include <algorithm>
#include <cstring>

#include "driver/adapter/camera_state.h"

namespace support {

namespace {

// state' = state * kMultiplier + kIncrement, one byte of each state.
constexpr uint32_t kMultiplier = 1664525u;
constexpr uint32_t kIncrement = 1013904223u;

uint32_t Step(uint32_t state)
{
    return state * kMultiplier + kIncrement;
}

// Eight steps at once (state' = state * kMultiplier8 + kIncrement8): eight
// lanes, each eight steps ahead of where it was, make eight bytes per round
// without waiting for one another (frames of the fuzzers are made by the
// million).
constexpr uint32_t kMultiplier8 = [] {
    uint32_t m = 1;
    for (int i = 0; i < 8; ++i) m *= kMultiplier;
    return m;
}();
constexpr uint32_t kIncrement8 = [] {
    uint32_t c = 0;
    for (int i = 0; i < 8; ++i) c = c * kMultiplier + kIncrement;
    return c;
}();

}  // namespace

PatternGenerator::PatternGenerator(uint32_t seed) : state_(seed * 2654435761u + 1) {}

void PatternGenerator::Fill(std::span<uint8_t> bytes)
{
    size_t at = 0;
    const size_t count = bytes.size();
    if (count >= 8) {
        uint32_t lanes[8];
        for (uint32_t& lane : lanes) lane = state_ = Step(state_);
        for (;;) {
            uint64_t word = 0;
            for (int i = 0; i < 8; ++i) word |= uint64_t(lanes[i] >> 24) << (8 * i);
            std::memcpy(bytes.data() + at, &word, sizeof word);  // one store, and one check under the sanitizer
            at += 8;
            state_ = lanes[7];
            if (at + 8 > count) break;
            for (uint32_t& lane : lanes) lane = lane * kMultiplier8 + kIncrement8;
        }
    }
    for (; at < count; ++at) {
        state_ = Step(state_);
        bytes[at] = uint8_t(state_ >> 24);
    }
}

void FillPattern(std::span<uint8_t> bytes, uint32_t seed)
{
    PatternGenerator(seed).Fill(bytes);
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
