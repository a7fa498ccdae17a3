#include "tests/support/driver_under_test.h"

#include <cstring>

#include "driver/adapter/camera_state.h"
#include "driver/camera_interface.h"

namespace support {
namespace {

struct Selected {
    DriverUnderTest driver;
    std::vector<std::vector<uint8_t>> loadTime;  // the statics' bytes, range by range
};

void TakeLoadTime(Selected& selected)
{
    selected.loadTime.clear();
    for (std::span<uint8_t> range : selected.driver.statics) selected.loadTime.emplace_back(range.begin(), range.end());
}

Selected LinkedDriver()
{
    Selected linked;
    linked.driver.entry = DriverEntry;
    linked.driver.frameWorkItem = ProcessFrame;
    linked.driver.statics = {{reinterpret_cast<uint8_t*>(&Globals), sizeof Globals},
                             {reinterpret_cast<uint8_t*>(&Pipeline), sizeof Pipeline}};
    linked.driver.pipelineHeld = [] { return Globals.PipelineOwner != nullptr; };
    TakeLoadTime(linked);
    return linked;
}

// Made at its first use, at the latest before the first load: the linked
// driver's globals are constant-initialised, so they hold their load-time
// values until a driver routine runs.
Selected& Current()
{
    static Selected selected = LinkedDriver();
    return selected;
}

// Before main, while nothing of the driver has run.
[[maybe_unused]] const bool kLinkedTakenEarly = (Current(), true);

}  // namespace

const DriverUnderTest& TheDriverUnderTest()
{
    return Current().driver;
}

void SelectDriverUnderTest(DriverUnderTest driver)
{
    Current().driver = std::move(driver);
    TakeLoadTime(Current());
}

void ResetDriverStatics()
{
    const Selected& selected = Current();
    for (size_t i = 0; i < selected.loadTime.size(); ++i)
        std::memcpy(selected.driver.statics[i].data(), selected.loadTime[i].data(), selected.loadTime[i].size());
}

bool PipelineStillHeld()
{
    const DriverUnderTest& driver = TheDriverUnderTest();
    return driver.pipelineHeld != nullptr && driver.pipelineHeld();
}

}  // namespace support
