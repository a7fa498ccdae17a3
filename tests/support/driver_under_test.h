// The driver the test programmes bring up on the stand-in: the one linked
// into the program, unless the program selects another build of the same
// driver before its first test (binary_tests selects the loaded
// bayercam.sys). DriverTest, the reliability rig and the fuzz rig load it
// through here and nowhere else.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/kernel.h"
#include "platform/stream_class_host.h"

namespace support {

struct DriverUnderTest {
    standin::DriverEntryRoutine entry = nullptr;
    // The frame work item's routine (the capture graph taps its jobs).
    PIO_WORKITEM_ROUTINE frameWorkItem = nullptr;
    // The driver's static memory: what a fresh load of its image finds at
    // its load-time values, and all it keeps outside pool and extensions.
    std::vector<std::span<uint8_t>> statics;
    // Whether a camera holds the driver-wide pipeline buffers; null where
    // the driver's record cannot be read (the binary: there a camera left
    // holding them shows as its buffers leaked, or the next camera refused).
    bool (*pipelineHeld)() = nullptr;
};

const DriverUnderTest& TheDriverUnderTest();
// Takes the load-time values of its statics now: call before its entry runs.
void SelectDriverUnderTest(DriverUnderTest driver);
// Puts the statics back at their load-time values, as a fresh load of the
// image would find them.
void ResetDriverStatics();
// The camera record's "a camera still owns the pipeline buffers", where the
// driver under test lets it be read; false otherwise.
bool PipelineStillHeld();

}  // namespace support
