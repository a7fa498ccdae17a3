// One camera for a whole fuzzing run. Bringing a camera up costs the
// driver's 26 MB of frame buffers and tables, far more than most inputs;
// the kept camera is brought up once, and after every input it is checked
// as a teardown would check it and put back as it was when it came up:
// the driver's memory byte for byte, the stand-in's bookkeeping, the
// registry, the system root folder and the bus. Each input therefore finds
// what a fresh camera on a fresh stand-in offers, whatever ran before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_rig.h"

namespace fuzzrig {

// Ranges of memory saved with their contents and written back on request.
// A range of a few pages or more is write-protected between two Restore
// calls: its first write lifts the protection (a SIGSEGV handler does) and
// marks it, so that Restore copies back only what was written. One
// DriverMemory at a time may protect memory.
class DriverMemory {
public:
    DriverMemory() = default;
    DriverMemory(const DriverMemory&) = delete;
    DriverMemory& operator=(const DriverMemory&) = delete;
    // Lifts every protection.
    ~DriverMemory();

    // Saves the range's bytes. Call before Protect.
    void Add(void* begin, size_t bytes);
    void Protect();
    // Writes back every saved byte that may have changed, then protects
    // again.
    void Restore();

private:
    struct Range {
        uint8_t* begin = nullptr;
        size_t bytes = 0;
        std::vector<uint8_t> saved;  // empty when every byte was `fill`
        uint8_t fill = 0;
        size_t span = SIZE_MAX;  // its protected pages, or none
    };
    void Write(const Range& range, size_t from, size_t to) const;

    std::vector<Range> ranges_;
    bool protecting_ = false;
};

class KeptCamera {
    // First member: the camera comes up on a fresh stand-in.
    struct FreshStart {
        FreshStart();
    } freshStart_;

public:
    // A fresh stand-in (FreshStandIn) and a camera on it, then the state
    // every input starts from.
    KeptCamera();
    // Lifts the protection, then tears the camera down with the stand-in's
    // usual checks; CheckClean afterwards finds what a fresh camera's
    // teardown would.
    ~KeptCamera() = default;
    KeptCamera(const KeptCamera&) = delete;
    KeptCamera& operator=(const KeptCamera&) = delete;

    // After an input that closed its pin: reports through the violation hook
    // what a teardown would report (the pin left open, timers, work items,
    // threads, handles, IRPs pending below, SRBs outstanding or written after
    // their completion, IN transfers pending, pool blocks leaked or freed),
    // then puts the camera back as it came up.
    void EndInput();

    Camera camera;

private:
    bool IsCameraBlock(const void* address, size_t bytes) const;
    void CheckPoolBlocks();

    DriverMemory memory_;
    std::vector<standin::LiveBlock> blocks_;  // the pool blocks of the camera that came up, by address
};

// The libFuzzer entry points of a camera harness (fuzz/entry.cpp): the seeds
// written when asked, and every input run on one kept camera.
int InitializeCameraHarness(const CameraHarness& harness);
int RunCameraHarness(const CameraHarness& harness, const uint8_t* data, size_t size);

}  // namespace fuzzrig
