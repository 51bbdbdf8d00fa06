// The Installer's entry, run with a first state that throws (entry_probe.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "sandbox_testing/sandbox_test_support.h"
#include "test_support/files.h"
#include "window_testing/window_testing.h"

namespace Kestrin::Testing {
namespace {

using std::chrono::seconds;

Run RunProbe(const std::vector<std::string>& arguments) {
    // From /tmp: its end rotates the log into "tovi_logs" beside it.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd /tmp && exec \"$@\" 2>&1", "sh",
                                     TOVI_ENTRY_PROBE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunToEnd(argv, seconds(120));
}

// A failure that escapes the states ends the run through the program's entry: unattended with
// the status that says so, in a window as the application always ends.
TEST(InstallerEntry, AFailureThatEscapesTheStatesEndsTheRunWithItsStatus) {
    const Testing::Run unattended = RunProbe({"--unattended"});
    EXPECT_EQ(unattended.status, 255) << unattended.output;
    EXPECT_NE(unattended.output.find("failed unexpectedly: a failure nobody caught"),
              std::string::npos)
        << unattended.output;

    VirtualDisplay display;
    const Testing::Run windowed = RunProbe({});
    EXPECT_EQ(windowed.status, 0) << windowed.output;

    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp/tovi_logs")) {
        log += ReadFile(entry.path());
    }
    EXPECT_NE(log.find("Unexpected failure: a failure nobody caught"), std::string::npos) << log;
}

}  // namespace
}  // namespace Kestrin::Testing
