#include "tests/support/driver_test.h"

#include "driver/adapter/camera_state.h"
#include "platform/stream_class_host.h"

void DriverTest::SetUp()
{
    VerifiedTest::SetUp();
    ASSERT_FALSE(systemRoot_.empty());
    LoadDriverOnStandIn();
}

void DriverTest::TearDown()
{
    standin::StopFailingAllocations();
    EXPECT_EQ(Globals.PipelineOwner, nullptr) << "a camera still owns the pipeline buffers";
    VerifiedTest::TearDown();
}

void DriverTest::LoadDriverOnStandIn()
{
    standin::SetSystemRoot(systemRoot_);
    standin::SetRegistryStore("");
    ASSERT_EQ(standin::LoadDriver(DriverEntry), STATUS_SUCCESS);
}
