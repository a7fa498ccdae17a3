// Test fixture base for everything that loads the driver on the stand-in.
//
// SetUp gives a fresh stand-in (real clock unless asked otherwise, registry
// in memory, a private system root) with the driver under test
// (driver_under_test.h) freshly loaded: its statics at their load-time values. TearDown fails
// the test, beyond what VerifiedTest finds, on a camera still holding the
// pipeline buffers: a test releases its cameras before TearDown.
#pragma once

#include <string>

#include "tests/support/temporary_folder.h"
#include "tests/support/verified_test.h"

class DriverTest : public VerifiedTest {
protected:
    explicit DriverTest(standin::ClockMode mode = standin::ClockMode::Real) : VerifiedTest(mode) {}
    void SetUp() override;
    void TearDown() override;

    // Points the stand-in at the system root and an empty registry in
    // memory, and loads the driver afresh.
    void LoadDriverOnStandIn();

    support::TemporaryFolder folder_{"bayercam-driver"};
    const std::string systemRoot_{folder_.Path()};
};
