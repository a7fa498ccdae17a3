/*
 * Holds one loaded driver image for the whole process and passes its entry, frame routine and
 * writable sections to the test support. SelectBinaryUnderTest has to run before BinaryUnderTest,
 * which dereferences the shared holder.
 */
#include "tests/binary/binary_under_test.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/driver_under_test.h"

namespace {

std::unique_ptr<loader::BinaryDriver>& Loaded()
{
    static std::unique_ptr<loader::BinaryDriver> binary;
    return binary;
}

}  // namespace

void SelectBinaryUnderTest()
{
    // Later calls skip the load and only repeat the selection below, from the same image.
    if (!Loaded()) {
        std::string error;
        Loaded() = loader::BinaryDriver::Load(BAYERCAM_SYS, &error);
        if (!Loaded()) {
            std::fprintf(stderr, "cannot load %s: %s\n", BAYERCAM_SYS, error.c_str());
            std::exit(1);
        }
    }
    const loader::PeImage& image = Loaded()->Image();
    support::DriverUnderTest binary;
    binary.entry = Loaded()->Entry();
    binary.frameWorkItem = reinterpret_cast<PIO_WORKITEM_ROUTINE>(image.FunctionNamed("ProcessFrame"));
    binary.statics = image.WritableSections();
    support::SelectDriverUnderTest(std::move(binary));
}

const loader::BinaryDriver& BinaryUnderTest()
{
    return *Loaded();
}
