// End-to-end tests of what the tool keeps in its state folder under hostile
// use: one driver at a time, every failed store reported, stored settings and
// calibrations never lost, values refused outside their ranges.

#include <csignal>
#include <thread>

#include "tests/tools/cli_fixture.h"

namespace {

using namespace cli_test;

// Adds two helpers to the command line fixture: one reads calibration files back whole, the other
// reads the note in state/lock to learn when a process started in the background has the folder.
class StateFolder : public BayercamCli {
protected:
    std::string Calibration(const std::string& name) { return ReadText(Path("state/SystemRoot/" + name)); }
    // Waits (bounded) until a background bayercam holds the state folder.
    bool WaitForHolder(const Background& b)
    {
        // At most 1000 looks with 10 ms between them, so a holder that does not show up costs
        // about ten seconds and then gives false instead of hanging the test.
        for (int i = 0; i < 1000; ++i) {
            std::string note = ReadText(Path("state/lock"));
            // The note must begin with the PID and a space. The space matters: without it PID 123
            // would also match the note of PID 1234.
            if (note.rfind(std::to_string(b.pid) + " ", 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// Runs a table of commands that must all be refused with status 2 and a telling message, then
// reads the settings once to see that they still have their defaults.
TEST_F(StateFolder, ValuesOutsideWhatTheToolCanStoreAreRefused)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Many values lie just past a limit: Contrast=256 for 0..255, R_Gain=0 for 1..127249, and
    // Exposal=-1 and 4294967296 on either side of 32 bits. Gamma=4294967295 still fits in 32 bits,
    // so there the setting's own range has to refuse it. The frame number 18446744073709551616 is
    // 2 to the 64th, which would wrap to 0 if it were parsed carelessly.
    const Case cases[] = {
        {{"set", "Contrast=256"}, "out of its range 0..255"},
        {{"set", "ALL_Gain=300"}, "out of its range 0..255"},
        {{"set", "Gamma=4294967295"}, "out of its range 0..32"},
        {{"set", "Exposal=-1"}, "for Exposal is not a 32-bit number"},
        {{"set", "Exposal=4294967296"}, "not a 32-bit number"},
        {{"set", "R_Gain=0"}, "out of its range 1..127249"},
        {{"set", "LightAVG=2"}, "out of its range 0..1"},
        {{"set", "ProbeValue=1"}, "ProbeValue is read-only"},
        {{"set", "Reserved20=1"}, "has no meaning"},
        {{"set", "AutoExposure=1"}, "AutoExposure is not stored"},
        {{"set", "UserValue=1"}, "lasts only while the driver runs"},
        {{"set", "CameraParam3=1"}, "--set CameraParam3=VALUE"},
        {{"set", "ShadingCorrection=1"}, "is not stored"},
        {{"set", "WhiteBalanceRequest=1"}, "is not stored"},
        {{"reset", "UserValue"}, "is not stored"},
        {{"capture", "--set", "Contrast=999", "-o", Path("x")}, "out of its range"},
        {{"capture", "--format", "320x240", "--count", "1", "-o", Path("x")}, "unsupported size 320x240"},
        {{"capture", "--format", "-1x5", "-o", Path("x")}, "is not WIDTHxHEIGHT"},
        {{"capture", "--camera", "noise=nan", "-o", Path("x")}, "noise=nan: not a number"},
        {{"capture", "--camera", "noise=inf", "-o", Path("x")}, "not a number"},
        {{"capture", "--camera", "fps=0", "-o", Path("x")}, "out of its range"},
        // Numbers past 64 bits, or past what the option takes, get the tool's message.
        {{"capture", "--count", "99999999999999999999999", "-o", Path("x")},
         "bayercam: --count 99999999999999999999999: not a whole number from 0 to 100000000"},
        {{"capture", "--count", "100000001", "-o", Path("x")},
         "bayercam: --count 100000001: not a whole number from 0 to 100000000"},
        {{"simulate-raw", "--frame", "18446744073709551616", "-o", Path("x")},
         "bayercam: --frame 18446744073709551616: not a whole number from 0 to 4294967295"},
        {{"simulate-raw", "--frame", "-1", "-o", Path("x")}, "bayercam: --frame -1: not a whole number"},
        {{"formats", "--scene", "flat"}, "--scene"},
        {{"set", "Gamma=5", "--camera", "fps=10"}, "--camera"},
        {{"frobnicate"}, "unknown subcommand 'frobnicate'"},
    };
    for (const Case& c : cases) {
        // A command may be a single word, as frobnicate is, so the second word is read only when
        // there is one.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        ToolRun r = Bayercam(c.args);
        // Status 2 means the command was refused as given; a command that was accepted and then
        // failed ends with 1, as the busy camera and the failed stores further down do.
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("delivered"), std::string::npos) << "no summary for a refused command";
    }
    // One get after the whole table is enough: a value that was clipped and stored, say Contrast
    // as 255, would change its line here.
    ToolRun get = Bayercam({"get", "Contrast,ALL_Gain,Gamma,Exposal,R_Gain,LightAVG"});
    EXPECT_EQ(get.out, "Contrast: 16\nALL_Gain: 25\nGamma: 16\nExposal: 100\nR_Gain: 500\nLightAVG: 0\n")
        << "nothing refused was stored";
}

TEST_F(StateFolder, SetSaysWhereTheDriverKeepsAnotherValueAndResetRestoresDefaults)
{
    // Global options may follow the subcommand; the last --state counts.
    ToolRun elsewhere = Bayercam({"set", "Gamma=3", "-v", "--state", Path("other")});
    ASSERT_EQ(elsewhere.exitCode, 0) << elsewhere.err;
    EXPECT_TRUE(fs::exists(Path("other/registry.store")));
    // Nothing may have been stored in the state folder before this point, so the command with the
    // other folder has to come first in the test.
    EXPECT_FALSE(fs::exists(Path("state/registry.store")));

    ToolRun set = Bayercam({"set", "R_Gain=600,Contrast=20"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    // Only a value that the driver changes is reported: Contrast is kept as 20 and gets no line,
    // while R_Gain reads back below as 602, not as the 600 asked for.
    EXPECT_EQ(set.out, "R_Gain 600 stored as 602\n");
    EXPECT_EQ(Bayercam({"get", "R_Gain,Contrast"}).out, "R_Gain: 602\nContrast: 20\n");

    // With a name, reset touches that setting alone, so R_Gain keeps its 602; the reset without a
    // name further down brings R_Gain back to 500 as well.
    ASSERT_EQ(Bayercam({"reset", "Contrast"}).exitCode, 0);
    EXPECT_EQ(Bayercam({"get", "R_Gain,Contrast"}).out, "R_Gain: 602\nContrast: 16\n");
    ASSERT_EQ(Bayercam({"reset"}).exitCode, 0);
    EXPECT_EQ(Bayercam({"get", "R_Gain"}).out, "R_Gain: 500\n");
}

// Three situations on one state folder, in turn: many short writers at once, a writer beside a
// long capture, and a holder that is killed.
TEST_F(StateFolder, OneDriverAtATimeAndNoUpdateIsLost)
{
    // Settings written by many processes at once all survive.
    const std::vector<std::string> assignments = {"Exposal=111",       "Contrast=22", "CrossX=33",    "CrossY=44",
                                                  "Gamma=20",          "ALL_Gain=30", "LightModel=1", "VideoModel=3",
                                                  "ColorAdjustType=2", "BWPreview=1", "CrossLine=1",  "CrossMid=1"};
    std::vector<Background> writers;
    // All writers are started before the first is waited for, so that they compete. With --wait
    // they queue for the folder instead of failing. Each sets a different setting, so a value
    // missing at the end means that one process saved over another's change.
    for (const std::string& a : assignments) writers.push_back(Start({"--wait", "set", a}));
    for (const Background& w : writers) {
        ToolRun r = Wait(w);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    std::string names, expected;
    for (const std::string& a : assignments) {
        // Splits Exposal=111 into the name for the get list and the expected line "Exposal: 111",
        // in the order in which get is asked.
        std::string name = a.substr(0, a.find('='));
        names += (names.empty() ? "" : ",") + name;
        expected += name + ": " + a.substr(a.find('=') + 1) + "\n";
    }
    EXPECT_EQ(Bayercam({"get", names}).out, expected);

    // A running capture holds the camera: a second process fails at once or
    // waits, and what it sets is not undone by the capture's own save.
    Background capture = Start({"capture", "--count", "80", "-o", Path("pics")});
    // The capture must be seen to hold the folder first; otherwise the set below could get there
    // before it and succeed.
    ASSERT_TRUE(WaitForHolder(capture));
    ToolRun refused = Bayercam({"set", "Gamma=5"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("camera in use by PID " + std::to_string(capture.pid) + " (capture)"), std::string::npos)
        << refused.err;
    // The same command as the refused one, now willing to wait until the capture lets go. Gamma is
    // read only after both have ended, so a capture that wrote back the settings it had loaded at
    // its start would show here.
    ToolRun waited = Bayercam({"set", "Gamma=5", "--wait"});
    EXPECT_EQ(waited.exitCode, 0) << waited.err;
    EXPECT_EQ(Wait(capture).exitCode, 0);
    EXPECT_EQ(Bayercam({"get", "Gamma"}).out, "Gamma: 5\n");

    // A holder that dies without a word leaves nothing that blocks the next.
    Background killed = Start({"capture", "--count", "400", "-o", Path("pics2")});
    ASSERT_TRUE(WaitForHolder(killed));
    // SIGKILL cannot be caught, so the capture has no chance to release anything or to tidy up.
    kill(killed.pid, SIGKILL);
    // Reaps the process, so it is certainly gone before the next command. Its result is not
    // checked, since death by the signal is expected.
    Wait(killed);
    // Runs without --wait, so it has to get the folder at once.
    ToolRun after = Bayercam({"set", "Gamma=6"});
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(Bayercam({"get", "Gamma"}).out, "Gamma: 6\n");
}

// Stores good calibrations, makes every later store fail, first for want of file space and then
// through a camera fault, and checks that the first files are still there unchanged.
TEST_F(StateFolder, EveryStoreThatFailsIsReportedAndLeavesWhatWasStored)
{
    const char* sanitizer = SanitizerOptionsVariable();
    // The null check comes first because a std::string must not be built from a null pointer.
    if (sanitizer != nullptr && std::string(sanitizer) == "TSAN_OPTIONS") {
        GTEST_SKIP() << "ThreadSanitizer's runtime writes a file as the tool starts, which a file size limit of 0 "
                        "ends before the tool can ignore the signal";
    }
    ASSERT_EQ(Bayercam({"calibrate", "flat-field"}).exitCode, 0);
    ASSERT_EQ(Bayercam({"calibrate", "bad-pixels"}).exitCode, 0);
    const std::string gainMap = Calibration("KSTX_1280.dat"), badPixels = Calibration("KSTX_1280.bpt");
    // 2621440 bytes. The check also makes sure that a real map was read; two empty strings would
    // compare equal at the end and prove nothing.
    ASSERT_EQ(gainMap.size(), 2u * 1280 * 1024);

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"set", "Gamma=9"}, "settings not stored: registry change not stored"},
        {{"calibrate", "white-balance"}, "settings not stored"},
        {{"calibrate", "flat-field"}, "the flat-field gain map was not stored in"},
        {{"calibrate", "bad-pixels"}, "the bad-pixel list was not stored in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // The 0 is the file size limit for the tool. Writing to a file then fails with EFBIG,
        // whose text is the "File too large" looked for below, provided the tool ignores the
        // signal that comes with it.
        ToolRun r = Run({c.args, 0});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << "the reason: " << r.err;
        // The tool must not claim success either: "(stored)" is what a white balance prints when
        // it has worked.
        EXPECT_EQ(r.out.find("(stored)"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("written"), std::string::npos) << r.out;
    }
    // A recalibration that does not complete keeps the previous files.
    for (const char* kind : {"flat-field", "bad-pixels"}) {
        SCOPED_TRACE(kind);
        // No size limit this time; the fault in the simulated camera is what makes the calibration
        // fail.
        EXPECT_EQ(Bayercam({"calibrate", kind, "--camera", "fault=babble@1"}).exitCode, 1);
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print two maps of over 2 MB each.
    EXPECT_TRUE(Calibration("KSTX_1280.dat") == gainMap);
    EXPECT_EQ(Calibration("KSTX_1280.bpt"), badPixels);
    EXPECT_EQ(Bayercam({"get", "Gamma"}).out, "Gamma: 16\n");
}

// Runs the same white balance twice: without a map it must not warn, and with a stored map and
// LightAVG at 1 it must name the command that renews the map.
TEST_F(StateFolder, WhiteBalanceUnderAFlatFieldMapWarnsOfTheCast)
{
    ToolRun plain = Bayercam({"calibrate", "white-balance"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_NE(plain.out.find("(stored)"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.err.find("warning"), std::string::npos) << plain.err;

    ASSERT_EQ(Bayercam({"calibrate", "flat-field"}).exitCode, 0);
    ASSERT_EQ(Bayercam({"set", "LightAVG=1"}).exitCode, 0);
    ToolRun r = Bayercam({"calibrate", "white-balance"});
    // The cast is only a warning, so the calibration still succeeds.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("recalibrate it with: bayercam calibrate flat-field"), std::string::npos) << r.err;
}

TEST_F(StateFolder, TheStoreOfAnInterruptedUpdateIsUsed)
{
    ASSERT_EQ(Bayercam({"set", "Gamma=7"}).exitCode, 0);
    const std::string store = ReadText(Path("state/registry.store"));
    // Puts half a store beside the complete one, as a process stopped in the middle of writing
    // would leave it. The stream is a temporary, so the file is flushed and closed before the tool
    // runs.
    std::ofstream(Path("state/registry.store.tmp")) << store.substr(0, store.size() / 2);
    ToolRun r = Bayercam({"get", "Gamma"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Gamma: 7\n");
    EXPECT_NE(r.err.find("interrupted update removed"), std::string::npos) << r.err;
    // Even a get, which changes no setting, clears the leftover away.
    EXPECT_FALSE(fs::exists(Path("state/registry.store.tmp")));
}

}  // namespace
