// Allocation failure at every site of the binary: the camera's bring-up, one
// frame through the pin and the teardown, with the n-th allocation failing
// for every n. Whatever fails, the binary leaves nothing behind and breaks no
// rule. The sites are the binary's own functions, named from its symbols.
#include <gtest/gtest.h>

#include <cstdio>

#include "host/raw_playback.h"
#include "sim/camera_model.h"
#include "tests/binary/binary_in_host.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/verified_test.h"

namespace {

class BinaryAllocationFailure : public VerifiedTest {};

constexpr uint32_t kWidth = 640, kHeight = 480;

// One run on a fresh platform; failAt 0 fails nothing. Returns whether the
// frame was delivered.
bool RunOnce(const std::string& statePath, uint64_t failAt)
{
    host::StartPlatform(host::StateFolder{statePath}, standin::ClockMode::Manual);
    if (failAt != 0) standin::FailAllocationNumber(failAt);
    bool delivered = false;
    {
        sim::CameraModel model;
        standin::UsbBusOptions bus;
        bus.inlineCompletion = true;
        std::string error;
        std::unique_ptr<host::Camera> camera = host::Camera::Open(model, bus, &error);
        if (camera) {
            host::PlaybackOptions options;
            options.width = kWidth;
            options.height = kHeight;
            host::ManualCapture capture(*camera, options);
            if (capture.Ok())
                delivered = capture.StepRaw(std::vector<uint8_t>(size_t(kWidth) * kHeight, 0x40)).has_value();
        }
    }
    standin::StopFailingAllocations();
    return delivered;
}

TEST_F(BinaryAllocationFailure, EverySiteIsTheBinarysOwnAndAFailureAtAnyLeavesNothingBehind)
{
    support::TemporaryFolder state("bayercam-binary-allocation");
    UseBinaryInHost();
    ASSERT_TRUE(RunOnce(state.Path(), 0));
    const uint64_t allocations = standin::AllocationsMade();
    const std::vector<std::string> sites = standin::AllocationSites();
    ASSERT_GT(allocations, 10u);
    for (const std::string& site : sites) {
        EXPECT_EQ(site.rfind("bayercam.sys:", 0), 0u) << site;
        EXPECT_EQ(site.find(" ?"), std::string::npos) << "a site outside the image's functions: " << site;
    }
    EXPECT_EQ(standin::ReportLeaks() + standin::ReportLiveWork(), 0u);

    for (uint64_t n = 1; n <= allocations; ++n) {
        RunOnce(state.Path(), n);
        EXPECT_EQ(standin::ReportLeaks(), 0u) << "allocation " << n << " failed";
        EXPECT_EQ(standin::ReportLiveWork(), 0u) << "allocation " << n << " failed";
        const std::vector<std::string> violations = TakeViolations();
        EXPECT_TRUE(violations.empty()) << "allocation " << n << " failed: " << violations.front();
    }
    std::printf("each of %llu allocations at %zu sites of the binary failed in turn\n",
                static_cast<unsigned long long>(allocations), sites.size());
}

}  // namespace
