// Linked into a corpus replay through the binary with
// --wrap=LLVMFuzzerInitialize: the binary is loaded and made the driver
// under test before the harness starts, and the harness runs as it is.
#include "tests/binary/binary_under_test.h"

extern "C" int __real_LLVMFuzzerInitialize(int* argc, char*** argv);

extern "C" int __wrap_LLVMFuzzerInitialize(int* argc, char*** argv)
{
    SelectBinaryUnderTest();
    return __real_LLVMFuzzerInitialize(argc, argv);
}
