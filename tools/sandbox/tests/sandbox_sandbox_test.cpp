// The sandbox's ordinary user and its stand-ins for polkit and the browsers, as the programs
// under test meet them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
    EXPECT_EQ(RecordedCalls().back(),
              (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/id", "-u"}));
}

TEST_F(SandboxTest, PkexecRefusesAsPolkitDoes) {
    struct Case {
        std::string answer;
        int status;
    };
    for (const auto& [answer, status] : {Case{"deny", 127}, Case{"dismiss", 126}}) {
        SetPkexecAnswer(answer);
        auto run = RunToEnd(AsUser({"/usr/bin/pkexec", "/usr/bin/touch", "/made-by-" + answer}));
        EXPECT_EQ(run.status, status) << answer;
        EXPECT_FALSE(Stat("/made-by-" + answer).exists) << answer;
    }
    // A knob the user could have written is not believed.
    SetPkexecAnswer("allow");
    ::chmod("/etc/tovi-sandbox/pkexec", 0666);
    EXPECT_EQ(RunToEnd(AsUser({"/usr/bin/pkexec", "/usr/bin/id"})).status, 127);
}

TEST_F(SandboxTest, BrowserLaunchersOnlyRecord) {
    for (const std::string launcher :
         {"/usr/bin/xdg-open", "/usr/bin/google-chrome", "/usr/bin/firefox"}) {
        EXPECT_EQ(RunToEnd(AsUser({launcher, "https://go.tovi.example/x?a=1&b=2"})).status, 0);
        EXPECT_EQ(RecordedCalls().back(),
                  (std::vector<std::string>{launcher, "https://go.tovi.example/x?a=1&b=2"}));
    }
}

}  // namespace
}  // namespace Kestrin::Testing
