#include "tests/binary/binary_under_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/driver_under_test.h"

namespace {

std::unique_ptr<loader::BinaryDriver>& Loaded()
{
    static std::unique_ptr<loader::BinaryDriver> binary;
    return binary;
}

template <typename T>
T Field(const uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The sections the image may write (its data, zeroed data and import
// table), read from the headers mapped at its base: what a fresh load puts
// back. The section table is laid out the same in PE32 and PE32+.
std::vector<std::span<uint8_t>> WritableSections(const loader::PeImage& image)
{
    constexpr uint32_t kMemWrite = 0x80000000u;
    uint8_t* const base = image.Base();
    const uint8_t* const coff = base + Field<uint32_t>(base + 0x3C) + 4;
    const uint16_t count = Field<uint16_t>(coff + 2);
    const uint8_t* section = coff + 20 + Field<uint16_t>(coff + 16);
    std::vector<std::span<uint8_t>> writable;
    for (uint16_t i = 0; i < count; ++i, section += 40) {
        if ((Field<uint32_t>(section + 36) & kMemWrite) == 0) continue;
        writable.emplace_back(base + Field<uint32_t>(section + 12), Field<uint32_t>(section + 8));
    }
    return writable;
}

}  // namespace

void SelectBinaryUnderTest()
{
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
    binary.statics = WritableSections(image);
    support::SelectDriverUnderTest(std::move(binary));
}

const loader::BinaryDriver& BinaryUnderTest()
{
    return *Loaded();
}
