// libFuzzer's entry points for one camera harness, the one fuzz/CMakeLists.txt
// names in BAYERCAM_HARNESS.
#include "fuzz/harnesses.h"
#include "fuzz/kept_camera.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return fuzzrig::InitializeCameraHarness(fuzzharness::BAYERCAM_HARNESS);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzrig::RunCameraHarness(fuzzharness::BAYERCAM_HARNESS, data, size);
}
