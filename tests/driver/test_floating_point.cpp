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

VOID BuildTableUnsaved(PDEVICE_OBJECT, PVOID)
{
    BuildGainTable(table, 500);
}

VOID BuildTableSaved(PDEVICE_OBJECT, PVOID)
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

// Without SSE2 the vector code is an invalid opcode, saved state or not.
TEST_F(FloatingPointTest, OnAProcessorWithoutSse2DriverCodeEnteringItIsReported)
{
    EXPECT_TRUE(ExIsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE));
    standin::PlayProcessorWithout(PF_XMMI64_INSTRUCTIONS_AVAILABLE);
    EXPECT_FALSE(ExIsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE));
    EXPECT_TRUE(ExIsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE));
    RunAsWorkItem(BuildTableSaved);
    EXPECT_TRUE(OneViolationMentioning({"floating point code", "processor without SSE2", "invalid-opcode"}));
    standin::Reset(standin::ClockMode::Manual);
    EXPECT_TRUE(ExIsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE)) << "Reset brings SSE2 back";
}

// The save asked to fail fails, with the work left undone; the others succeed.
TEST_F(FloatingPointTest, TheSaveAskedToFailFailsAndTheWorkIsNotRun)
{
    standin::FailFloatingPointSave(2);
    int ran = 0;
    EXPECT_TRUE(WithFloatingPoint([&] { ++ran; }));
    EXPECT_FALSE(WithFloatingPoint([&] { ++ran; }));
    EXPECT_TRUE(WithFloatingPoint([&] { ++ran; }));
    EXPECT_EQ(ran, 2);
}

// Tests and tools call the stages directly, outside any driver routine.
TEST_F(FloatingPointTest, OutsideDriverRoutinesItIsNotChecked)
{
    BuildGainTable(table, 250);
    EXPECT_EQ(table[255], 128);
    EXPECT_TRUE(TakeViolations().empty());
}

}  // namespace
