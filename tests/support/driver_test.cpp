/*
 * Loads a freshly reset driver before each test and afterwards checks that no camera still holds
 * the pipeline buffers.
 */
#include "tests/support/driver_test.h"

#include "platform/stream_class_host.h"
#include "tests/support/driver_under_test.h"

void DriverTest::SetUp()
{
    VerifiedTest::SetUp();
    ASSERT_FALSE(systemRoot_.empty());
    LoadDriverOnStandIn();
}

void DriverTest::TearDown()
{
    standin::StopFailingAllocations();
    EXPECT_FALSE(support::PipelineStillHeld()) << "a camera still owns the pipeline buffers";
    VerifiedTest::TearDown();
}

void DriverTest::LoadDriverOnStandIn()
{
    standin::SetSystemRoot(systemRoot_);
    standin::SetRegistryStore("");
    // Must precede the load, so that the entry routine finds load-time values.
    support::ResetDriverStatics();
    ASSERT_EQ(standin::LoadDriver(support::TheDriverUnderTest().entry), STATUS_SUCCESS);
}
