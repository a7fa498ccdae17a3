#include "tests/binary/binary_under_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "host/capture_graph.h"

namespace {

std::unique_ptr<loader::BinaryDriver>& Loaded()
{
    static std::unique_ptr<loader::BinaryDriver> binary;
    return binary;
}

// Fails the whole program when the image does not load: no suite of it
// would test the binary.
class LoadTheBinary : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string error;
        Loaded() = loader::BinaryDriver::Load(BAYERCAM_SYS, &error);
        if (!Loaded()) {
            std::fprintf(stderr, "binary_tests: cannot load %s: %s\n", BAYERCAM_SYS, error.c_str());
            std::exit(1);
        }
        UseBinaryInHost();
    }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new LoadTheBinary);

}  // namespace

void UseBinaryInHost()
{
    host::UseDriver(Loaded()->Entry(), FrameWorkItemOf(*Loaded()));
}

PIO_WORKITEM_ROUTINE FrameWorkItemOf(const loader::BinaryDriver& binary)
{
    return reinterpret_cast<PIO_WORKITEM_ROUTINE>(binary.Image().FunctionNamed("ProcessFrame"));
}

const loader::BinaryDriver& BinaryUnderTest()
{
    return *Loaded();
}
