// The sandbox's ordinary user, its polkit (Debian's, on a system bus of its own) with the stub
// for a dismissed prompt, and the browsers' stand-ins, as the programs under test meet them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sandbox_testing/sandbox_test_support.h"

namespace Kestrin::Testing {
namespace {

class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override { SetPkexecAnswer("allow"); }
    void TearDown() override {
        ::chmod("/etc/tovi-sandbox/pkexec", 0644);
        SetPkexecAnswer("allow");
    }
};

TEST_F(SandboxTest, RunsCommandsAsAnOrdinaryUserWithAHome) {
    const auto& user = SandboxUser();
    EXPECT_NE(user.uid, 0u);
    EXPECT_EQ(user.home, "/home/tovi-user");
    EXPECT_EQ(Stat(user.home).uid, user.uid);
    auto run = RunToEnd(AsUser({"/bin/sh", "-c", "id -u; id -g; echo $HOME $USER $LOGNAME"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, std::to_string(user.uid) + "\n" + std::to_string(user.gid) +
                              "\n/home/tovi-user tovi-user tovi-user\n");
}

TEST_F(SandboxTest, PkexecGrantsRootWhenAllowedInPkexecsOwnEnvironment) {
    ::setenv("SANDBOX_TEST_SECRET", "kept from root", 1);
    auto run = RunToEnd(AsUser({"/usr/bin/pkexec", "/usr/bin/env"}));
    ::unsetenv("SANDBOX_TEST_SECRET");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("PKEXEC_UID=" + std::to_string(SandboxUser().uid) + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("HOME=/root\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SANDBOX_TEST_SECRET"), std::string::npos) << run.output;

    run = RunToEnd(AsUser({"/usr/bin/pkexec", "/usr/bin/id", "-u"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "0\n");
    // The sandbox's first rules file records what polkit was asked to run.
    EXPECT_EQ(RecordedCalls().back(),
              (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/id", "-u"}));
}

// "deny" is polkit's own answer to a rules file that says no; "dismiss" is the stub's.
TEST_F(SandboxTest, PkexecRefusesAsPolkitDoes) {
    struct Case {
        std::string answer;
        int status;
        std::string message;
    };
    for (const auto& [answer, status, message] :
         {Case{"deny", 127, "Not authorized"}, Case{"dismiss", 126, "Request dismissed"}}) {
        SetPkexecAnswer(answer);
        auto run = RunToEnd(AsUser({"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/pkexec",
                                    "/usr/bin/touch", "/made-by-" + answer}));
        EXPECT_EQ(run.status, status) << answer;
        EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
        EXPECT_FALSE(Stat("/made-by-" + answer).exists) << answer;
        EXPECT_EQ(RecordedCalls().back(),
                  (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/touch", "/made-by-" + answer}));
    }
    // The stub does not believe a knob the user could have written.
    std::ofstream("/etc/tovi-sandbox/pkexec", std::ios::trunc) << "allow\n";
    ::chmod("/etc/tovi-sandbox/pkexec", 0666);
    EXPECT_EQ(RunToEnd(AsUser({"/usr/bin/pkexec", "/usr/bin/id"})).status, 127);
}

// Without a rule that answers, polkit needs a person at an authentication agent: headless, pkexec
// refuses.
TEST_F(SandboxTest, PkexecWithoutTheAdministratorsRuleRefuses) {
    RemoveAll("/etc/polkit-1/rules.d/50-tovi-sandbox.rules");
    bool refused = false;
    for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
        refused = RunToEnd(AsUser({"/usr/bin/pkexec", "/usr/bin/id"})).status == 127;
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(refused);
}

// A slow administrator: pkexec answers once the wait is over.
TEST_F(SandboxTest, PkexecAnswersAfterTheAdministratorsWait) {
    SetPkexecSlowAnswer(std::chrono::milliseconds(500));
    const auto started = std::chrono::steady_clock::now();
    const auto run = RunToEnd(AsUser({"/usr/bin/pkexec", "/usr/bin/id", "-u"}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "0\n");
}

TEST_F(SandboxTest, BrowserLaunchersOnlyRecord) {
    for (const std::string launcher :
         {"/usr/bin/xdg-open", "/usr/bin/google-chrome", "/usr/bin/chromium", "/usr/bin/firefox"}) {
        EXPECT_EQ(RunToEnd(AsUser({launcher, "https://go.tovi.example/x?a=1&b=2"})).status, 0);
        EXPECT_EQ(RecordedCalls().back(),
                  (std::vector<std::string>{launcher, "https://go.tovi.example/x?a=1&b=2"}));
    }
}

}  // namespace
}  // namespace Kestrin::Testing
