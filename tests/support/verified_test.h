// Test fixture base for everything that runs on the stand-in platform.
//
// SetUp resets the stand-in in the fixture's clock mode. TearDown lets real-
// mode deferred work finish, then fails the test on anything left behind
// (threads still running, work items queued, handles open, leaked pool) and
// on every violation the verifier recorded, printing each message.
//
// A fixture that owns driver state (devices, streams) releases it in its own
// TearDown before calling VerifiedTest::TearDown(). Tests that provoke a
// violation on purpose take it with TakeViolations() and check it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/standin.h"

class VerifiedTest : public ::testing::Test {
protected:
    explicit VerifiedTest(standin::ClockMode mode = standin::ClockMode::Manual) : mode_(mode) {}

    void SetUp() override;
    void TearDown() override;

    // The violations recorded so far, which are then cleared.
    static std::vector<std::string> TakeViolations();

private:
    standin::ClockMode mode_;
};

// Holds when exactly one violation was recorded and it contains every one of
// the given fragments; clears the violations either way.
::testing::AssertionResult OneViolationMentioning(const std::vector<const char*>& fragments);
