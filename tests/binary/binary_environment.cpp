// binary_tests runs every suite of its own, of the host and of the driver and
// reliability suites it takes on the binary (CMakeLists.txt) against the
// loaded bayercam.sys.
#include <gtest/gtest.h>

#include "host/capture_graph.h"
#include "tests/binary/binary_under_test.h"
#include "tests/binary/binary_in_host.h"
#include "tests/support/driver_under_test.h"

namespace {

class LoadTheBinary : public ::testing::Environment {
public:
    void SetUp() override
    {
        SelectBinaryUnderTest();
        UseBinaryInHost();
    }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new LoadTheBinary);

}  // namespace

void UseBinaryInHost()
{
    const support::DriverUnderTest& binary = support::TheDriverUnderTest();
    host::UseDriver(binary.entry, binary.frameWorkItem);
}
