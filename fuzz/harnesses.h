// The camera harnesses, each in its own file: libFuzzer's executables run one
// of them each (fuzz/entry.cpp), the tests of the kept camera run them all.
#pragma once

#include "fuzz/fuzz_rig.h"

namespace fuzzharness {

extern const fuzzrig::CameraHarness kDataIntersection;
extern const fuzzrig::CameraHarness kStreamFormat;
extern const fuzzrig::CameraHarness kPropertyRequests;
extern const fuzzrig::CameraHarness kCalibrationFiles;
extern const fuzzrig::CameraHarness kRegistryValues;
extern const fuzzrig::CameraHarness kFrameStream;

}  // namespace fuzzharness
