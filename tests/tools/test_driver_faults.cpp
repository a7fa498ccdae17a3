// A driver that breaks a rule of the platform never passes for a success.
// Test builds of the tool whose driver carries one planted fault each
// (tests/tools/planted/) end every command that brings the driver up with
// the driver-fault status and the finding on stderr, whatever the command's
// own outcome, and leave alone the commands that do not bring it up.

#include <csignal>
#include <sstream>
#include <thread>

#include "tests/tools/cli_fixture.h"

namespace {

using namespace cli_test;

constexpr const char* kWaitAtDispatch = BAYERCAM_PLANTED_WAITATDISPATCHLEVEL;
constexpr const char* kLeakedPool = BAYERCAM_PLANTED_LEAKEDPOOL;
constexpr const char* kTimerLeftArmed = BAYERCAM_PLANTED_TIMERLEFTARMED;

// Fragments of one finding, all on one line of stderr.
using Finding = std::vector<std::string>;
const Finding kWaitFinding = {"KeDelayExecutionThread at IRQL 2 (DISPATCH_LEVEL) at planted/planted_driver_fault.cpp:"};
const Finding kLeakFinding = {"leak: 96 bytes of pool tagged 'Leak' allocated at planted/planted_driver_fault.cpp:"};
const Finding kTimerFinding = {"timer 0x", " set at planted/planted_driver_fault.cpp:", " is still armed"};

bool HasFinding(const std::string& err, const Finding& fragments)
{
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("bayercam: driver check failed: ", 0) != 0) continue;
        bool all = true;
        for (const std::string& fragment : fragments) all = all && line.find(fragment) != std::string::npos;
        if (all) return true;
    }
    return false;
}

class DriverFaults : public BayercamCli {};

TEST_F(DriverFaults, EveryCommandThatBringsTheDriverUpEndsWithTheDriverFaultStatus)
{
    ASSERT_EQ(Bayercam({"simulate-raw", "-o", Path("in.raw")}).exitCode, 0);
    struct Case {
        const char* binary;
        Finding finding;
        const char* out;  // what the command still printed
        std::vector<std::string> args;
    };
    const Case cases[] = {
        // A rule broken during the run, by commands that otherwise succeed...
        {kWaitAtDispatch, kWaitFinding, "Contrast: 16\n", {"get", "Contrast"}},
        {kWaitAtDispatch, kWaitFinding, "delivered 2, written 2", {"capture", "--count", "2", "-o", Path("pics")}},
        // ...and by one that fails anyway: the fault outranks the failure.
        {kWaitAtDispatch, kWaitFinding, "", {"calibrate", "flat-field", "--camera", "fault=babble@1"}},
        // Pool the driver never frees, found once its cameras are gone.
        {kLeakedPool, kLeakFinding, "", {"process", Path("in.raw"), "--size", "1280x1024", "-o", Path("out.png")}},
        {kLeakedPool, kLeakFinding, "", {"set", "Contrast=20"}},
        {kLeakedPool, kLeakFinding, "", {"calibrate", "white-balance"}},
        // Work the driver leaves behind its cameras.
        {kTimerLeftArmed, kTimerFinding, "1280x1024", {"formats"}},
        {kTimerLeftArmed, kTimerFinding, "Contrast", {"controls"}},
        {kTimerLeftArmed, kTimerFinding, "", {"reset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Launch launch{c.args};
        launch.binary = c.binary;
        ToolRun r = Run(launch);
        EXPECT_EQ(r.exitCode, kDriverFaultExit) << r.err;
        EXPECT_TRUE(HasFinding(r.err, c.finding)) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    // Commands that never bring the driver up keep their own status.
    for (const auto& [args, exitCode] :
         {std::pair{std::vector<std::string>{"simulate-raw", "-o", Path("again.raw")}, 0},
          {{"get", "NoSuchSetting"}, 2}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        Launch launch{args};
        launch.binary = kLeakedPool;
        ToolRun r = Run(launch);
        EXPECT_EQ(r.exitCode, exitCode) << r.err;
        EXPECT_EQ(r.err.find("driver check failed"), std::string::npos) << r.err;
    }
}

TEST_F(DriverFaults, ServeEndsWithTheDriverFaultStatusOnceStopped)
{
    for (const auto& [binary, finding] :
         {std::pair{kWaitAtDispatch, kWaitFinding}, {kLeakedPool, kLeakFinding}, {kTimerLeftArmed, kTimerFinding}}) {
        SCOPED_TRACE(binary);
        Background server = Start({"serve", "--port", "0"}, binary);
        for (int i = 0; i < 1000 && ReadText(server.out).find("serving") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(ReadText(server.out).find("serving"), std::string::npos) << ReadText(server.err);
        kill(server.pid, SIGTERM);
        ToolRun r = Wait(server);
        EXPECT_EQ(r.exitCode, kDriverFaultExit) << r.err;
        EXPECT_TRUE(HasFinding(r.err, finding)) << r.err;
        EXPECT_NE(r.out.find("settings stored"), std::string::npos) << r.out;
    }
}

}  // namespace
