// Driver code enters the floating point translation units only inside a
// saved floating point state, and the stand-in tells when it does not.
#include <cstdint>

#include "driver/adapter/floating_point.h"
#include "driver/pipeline/gain_gamma_tables.h"
#include "platform/kernel.h"
#include "platform/standin.h"
#include "tests/support/verified_test.h"

namespace {

uint8_t table[256];

VOID NTAPI BuildTableUnsaved(PDEVICE_OBJECT, PVOID)
{
    BuildGainTable(table, 500);
}

VOID NTAPI BuildTableSaved(PDEVICE_OBJECT, PVOID)
{
    EXPECT_TRUE(WithFloatingPoint([] { BuildGainTable(table, 500); }));
}

class FloatingPointTest : public VerifiedTest {
protected:
    void RunAsWorkItem(PIO_WORKITEM_ROUTINE routine)
    {
        PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
        IoQueueWorkItem(item, routine, DelayedWorkQueue, nullptr);
        standin::RunWorkItems();
        IoFreeWorkItem(item);
    }
};

TEST_F(FloatingPointTest, DriverCodeEnteringItUnsavedIsReported)
{
    RunAsWorkItem(BuildTableUnsaved);
    EXPECT_TRUE(OneViolationMentioning({"floating point code", "entered without a saved floating point state",
                                        "work item allocated at", "RunAsWorkItem"}));
}

TEST_F(FloatingPointTest, InsideASavedStateItRunsUnreported)
{
    RunAsWorkItem(BuildTableSaved);
    EXPECT_EQ(table[255], 255);
    EXPECT_TRUE(TakeViolations().empty());
}

// Tests and tools call the stages directly, outside any driver routine.
TEST_F(FloatingPointTest, OutsideDriverRoutinesItIsNotChecked)
{
    BuildGainTable(table, 250);
    EXPECT_EQ(table[255], 128);
    EXPECT_TRUE(TakeViolations().empty());
}

}  // namespace
