#include "tests/support/verified_test.h"

void VerifiedTest::SetUp()
{
    standin::Reset(mode_);
}

void VerifiedTest::TearDown()
{
    // The reports come after the drain and before the list is taken: earlier they would count work
    // about to finish, later their findings would be missed.
    if (standin::CurrentClockMode() == standin::ClockMode::Real) standin::DrainDeferredWork();
    standin::ReportLiveWork();
    standin::ReportLeaks();
    for (const std::string& message : TakeViolations()) ADD_FAILURE() << "stand-in violation: " << message;
}

std::vector<std::string> VerifiedTest::TakeViolations()
{
    std::vector<std::string> violations = standin::Violations();
    standin::ClearViolations();
    return violations;
}

::testing::AssertionResult OneViolationMentioning(const std::vector<const char*>& fragments)
{
    std::vector<std::string> violations = standin::Violations();
    standin::ClearViolations();
    if (violations.size() != 1) {
        auto failure = ::testing::AssertionFailure() << violations.size() << " violations instead of one:";
        for (const std::string& v : violations) failure << "\n  " << v;
        return failure;
    }
    for (const char* fragment : fragments)
        if (violations[0].find(fragment) == std::string::npos)
            return ::testing::AssertionFailure()
                   << "violation \"" << violations[0] << "\" does not mention \"" << fragment << "\"";
    return ::testing::AssertionSuccess() << violations[0];
}
