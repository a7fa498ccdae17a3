// Pool tracking and allocation-failure injection.
#include <algorithm>

#include "platform/allocation_hook.h"
#include "platform/kernel.h"
#include "platform/standin.h"
#include "tests/support/verified_test.h"

namespace {

// Checks the tracking of live allocations and the injection of failures across pool blocks, IRPs,
// work items and built requests. TryEachKind makes one attempt of a chosen kind and releases the
// result, so a test can compare its answers with the failure rule it set and with the counters in
// standin. Rules and counters are shared by all the services, so tests that run several rounds
// call standin::Reset before each one.
class PoolTest : public VerifiedTest {};

TEST_F(PoolTest, FreshBlocksAreNotZeroed)
{
    auto* p = static_cast<unsigned char*>(ExAllocatePool(NonPagedPool, 64));
    ASSERT_NE(p, nullptr);
    // The fill is a non-zero pattern, so a field that was never set does not pass for zero.
    EXPECT_TRUE(std::all_of(p, p + 64, [](unsigned char b) { return b == 0xCD; }));
    ExFreePool(p);
}

TEST_F(PoolTest, LiveAllocationsListSizeAndSiteInOrder)
{
    PVOID a = ExAllocatePool(NonPagedPool, 24);
    // An IRP appears in the same list as the pool blocks, between the two. Only its site is
    // checked, since its size depends on the IRP layout.
    PIRP irp = IoAllocateIrp(2, FALSE);
    PVOID b = ExAllocatePool(NonPagedPool, 72);
    std::vector<standin::LiveAllocation> live = standin::LiveAllocations();
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[0].bytes, 24u);
    EXPECT_EQ(live[2].bytes, 72u);
    for (const auto& allocation : live)
        EXPECT_NE(allocation.site.find("test_kernel_pool.cpp:"), std::string::npos) << allocation.site;
    // The site names the calling function too; TestBody is the method GoogleTest generates for a
    // test.
    EXPECT_NE(live[0].site.find("TestBody"), std::string::npos) << live[0].site;
    ExFreePool(a);
    IoFreeIrp(irp);
    ExFreePool(b);
    EXPECT_TRUE(standin::LiveAllocations().empty());
}

// One attempt of each allocating service; returns whether it succeeded and
// frees what it got.
bool TryEachKind(int kind)
{
    // Locals are enough here: the work item is freed before the return, and the built IRP is never
    // sent to the device.
    DRIVER_OBJECT driver{};
    DEVICE_OBJECT device{};
    device.DriverObject = &driver;
    device.StackSize = 1;
    switch (kind) {
    case 0:
        // The comma expression frees the block and then yields true.
        if (PVOID p = ExAllocatePool(NonPagedPool, 8)) return ExFreePool(p), true;
        return false;
    case 1:
        if (PIRP irp = IoAllocateIrp(1, FALSE)) return IoFreeIrp(irp), true;
        return false;
    case 2:
        if (PIO_WORKITEM item = IoAllocateWorkItem(&device)) return IoFreeWorkItem(item), true;
        return false;
    default: {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK status;
        // Freed by hand because it is never sent; a request that is sent is freed by its
        // completion.
        if (PIRP irp = IoBuildDeviceIoControlRequest(1, &device, nullptr, 0, nullptr, 0, TRUE, &event, &status))
            return IoFreeIrp(irp), true;
        return false;
    }
    }
}

TEST_F(PoolTest, NthAllocationFailsWhateverTheService)
{
    // Kinds 0 to 3 are attempts 1 to 4 under the rule, so kind n - 1 is the one that fails: for n
    // = 2 that is IoAllocateIrp.
    for (uint64_t n = 1; n <= 4; ++n) {
        standin::Reset(standin::ClockMode::Manual);
        PVOID before = ExAllocatePool(NonPagedPool, 4);  // attempts before the rule do not count
        standin::FailAllocationNumber(n);
        for (int kind = 0; kind < 4; ++kind)
            EXPECT_EQ(TryEachKind(kind), uint64_t(kind + 1) != n) << "n " << n << " kind " << kind;
        EXPECT_TRUE(TryEachKind(0)) << "only one attempt fails";
        EXPECT_EQ(standin::AllocationFailuresInjected(), 1u);
        // One attempt before the rule, four in the loop and one after it make 6; the failed
        // attempt counts as well.
        EXPECT_EQ(standin::AllocationsMade(), 6u);
        ExFreePool(before);
    }
}

std::vector<bool> RandomPattern(double rate, uint64_t seed)
{
    // Starts the counters at zero, so the injected failures can be compared with this run alone.
    standin::Reset(standin::ClockMode::Manual);
    standin::FailAllocationsAtRandom(rate, seed);
    std::vector<bool> failed;
    // Cycling through the kinds makes all four services draw on the one random sequence.
    for (int i = 0; i < 200; ++i) failed.push_back(!TryEachKind(i % 4));
    standin::StopFailingAllocations();
    EXPECT_EQ(standin::AllocationFailuresInjected(), size_t(std::count(failed.begin(), failed.end(), true)));
    return failed;
}

TEST_F(PoolTest, RandomFailuresDependOnlyOnTheSeed)
{
    std::vector<bool> first = RandomPattern(0.3, 42);
    EXPECT_EQ(RandomPattern(0.3, 42), first);
    EXPECT_NE(RandomPattern(0.3, 43), first);
    size_t failures = std::count(first.begin(), first.end(), true);
    // At a rate of 0.3, 200 attempts give about 60 failures; the bounds are wide because only the
    // rough rate matters.
    EXPECT_GT(failures, 20u);
    EXPECT_LT(failures, 120u);
    std::vector<bool> none = RandomPattern(0.0, 42);
    EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
    std::vector<bool> all = RandomPattern(1.0, 42);
    EXPECT_EQ(std::count(all.begin(), all.end(), true), 200);
}

TEST_F(PoolTest, StopFailingEndsInjection)
{
    // At rate 1.0 an attempt is certain to fail, so the later success can only come from the stop.
    standin::FailAllocationsAtRandom(1.0, 7);
    EXPECT_FALSE(TryEachKind(0));
    standin::StopFailingAllocations();
    EXPECT_TRUE(TryEachKind(0));
}

TEST_F(PoolTest, AllocationSitesNameEachSiteOnce)
{
    // Three allocations from one line make one site but three attempts.
    for (int i = 0; i < 3; ++i) ExFreePool(ExAllocatePool(NonPagedPool, 4));
    std::source_location here = std::source_location::current();
    // The hook records a second site, the line where here was captured, and counts as the fourth
    // attempt although nothing is allocated.
    EXPECT_FALSE(standin::AllocationShouldFail(here));
    std::vector<std::string> sites = standin::AllocationSites();
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_TRUE(std::is_sorted(sites.begin(), sites.end()));
    for (const std::string& site : sites) EXPECT_NE(site.find("test_kernel_pool.cpp:"), std::string::npos) << site;
    EXPECT_EQ(standin::AllocationsMade(), 4u);
}

TEST_F(PoolTest, HookedServicesShareTheInjection)
{
    standin::FailAllocationNumber(2);
    std::source_location site = std::source_location::current();
    // Two hook calls from the same site are attempts 1 and 2, so the rule hits the second one.
    EXPECT_FALSE(standin::AllocationShouldFail(site));
    EXPECT_TRUE(standin::AllocationShouldFail(site));
    void* block = standin::AllocatePoolBlock(12, site);  // counts no attempt
    EXPECT_EQ(standin::AllocationsMade(), 2u);
    ASSERT_EQ(standin::LiveAllocations().size(), 1u);
    EXPECT_EQ(standin::LiveAllocations()[0].bytes, 12u);
    ExFreePool(block);
}

TEST_F(PoolTest, IrpIsNotFreedWithExFreePool)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    // The mismatched free is expected to be reported and to leave the IRP in place, so IoFreeIrp
    // below is its real release.
    ExFreePool(irp);
    EXPECT_TRUE(OneViolationMentioning({"ExFreePool of memory allocated as IRP"}));
    IoFreeIrp(irp);
}

}  // namespace
