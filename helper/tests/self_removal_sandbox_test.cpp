// The uninstall request: acknowledgement to the asking session only, then the two job
// removals and the four file removals 5 s apart, then the end of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "helper_testing/helper_test_support.h"

namespace Kestrin::ClientInstallerHelper::Testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The jobs as the removal names them, then the helper's own program and job file as the
// Installer registers them: here another helper's (this one runs from the build), which stay.
const std::vector<std::string> kHelperFiles = {
    "/Library/LaunchDaemons/com.tovi.u.h",
    "/Library/LaunchDaemons/com.tovi.i.h",
    "/Library/PrivilegedHelperTools/com.kestrin.client.helper",
    "/Library/PrivilegedHelperTools/com.tovi.u.h",
    "/Library/PrivilegedHelperTools/com.tovi.i.h",
    "/Library/LaunchDaemons/com.tovi.i.h.plist"};
constexpr size_t kRemovedByName = 4;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Never before the pauses have passed; a busy machine may start the stubs a little late.
void ExpectAbout(double seconds_taken, double pauses) {
    EXPECT_GE(seconds_taken, pauses - 0.1);
    EXPECT_LE(seconds_taken, pauses + 3);
}

struct Removal {
    std::vector<double> call_times;  // seconds from the request to each recorded stub call
    double end_time = 0;
    std::optional<int> status;
};

// Reads the uninstall request's acknowledgement from `client`, then watches the stubs until the
// helper ends.
Removal WatchRemoval(Child& helper, Child& client) {
    Removal removal;
    EXPECT_EQ(client.ReadLine(seconds(15)), "connected");
    EXPECT_EQ(client.ReadLine(seconds(15)), "sent 34");
    auto ack = client.ReadLine(seconds(10));
    // The pauses are counted from the acknowledgement, which is sent as the request is taken up.
    auto start = Clock::now();
    EXPECT_TRUE(ack && ack->rfind("ack ", 0) == 0) << ack.value_or("nothing");
    EXPECT_TRUE(RecordedCalls().empty()) << "acknowledged before any job is removed";
    while (!(removal.status = helper.Wait(std::chrono::milliseconds(20)))) {
        while (removal.call_times.size() < RecordedCalls().size()) {
            removal.call_times.push_back(SecondsSince(start));
        }
        if (SecondsSince(start) > 40) {
            ADD_FAILURE() << "the helper did not end";
            break;
        }
    }
    removal.end_time = SecondsSince(start);
    return removal;
}

TEST(SelfRemoval, AcknowledgesThenRemovesJobsAndFiles) {
    RemoveAll("/Library");
    std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc);
    for (const auto& path : kHelperFiles) {
        MakeTree(path.substr(0, path.rfind('/')),
                 {{path.substr(path.rfind('/') + 1), {Item::Kind::kFile, "job"}}});
    }
    MakeTree("/Library/LaunchDaemons", {{"unrelated.plist", {Item::Kind::kFile, "other"}}});
    auto helper = StartHelper();

    // A second Installer session, open before the asking one, hears nothing.
    Child bystander(AsInstallerUser({kClient, "connect", "expect-ack", "60"}));
    ASSERT_EQ(bystander.ReadLine(seconds(15)), "connected");
    Child asking(AsInstallerUser({kClient, "connect", "send", "34", "expect-ack", "10"}));
    auto removal = WatchRemoval(*helper, asking);

    EXPECT_EQ(removal.status, 0);
    EXPECT_EQ(bystander.ReadLine(seconds(10)), "closed");
    std::vector<std::vector<std::string>> expected_calls = {
        {"/bin/launchctl", "remove", "com.tovi.i.h"}, {"/bin/launchctl", "remove", "com.tovi.u.h"}};
    EXPECT_EQ(RecordedCalls(), expected_calls);
    ASSERT_EQ(removal.call_times.size(), 2u);
    ExpectAbout(removal.call_times[0], 5);
    ExpectAbout(removal.call_times[1], 10);
    ExpectAbout(removal.end_time, 15);
    for (size_t index = 0; index < kHelperFiles.size(); ++index) {
        EXPECT_EQ(Stat(kHelperFiles[index]).exists, index >= kRemovedByName)
            << kHelperFiles[index];
    }
    EXPECT_EQ(Stat("/Library/LaunchDaemons/unrelated.plist").content, "other");
}

TEST(SelfRemoval, EndsOnTimeWithNothingToRemove) {
    RemoveAll("/Library");
    std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc);
    // A directory at one of the paths is left alone.
    MakeTree("/Library/LaunchDaemons/com.tovi.u.h", {{"keep", {Item::Kind::kFile, "x"}}});
    auto helper = StartHelper();
    Child asking(AsInstallerUser({kClient, "connect", "send", "34", "expect-ack", "10"}));
    auto removal = WatchRemoval(*helper, asking);

    EXPECT_EQ(removal.status, 0);
    ExpectAbout(removal.end_time, 15);
    EXPECT_EQ(RecordedCalls().size(), 2u);
    EXPECT_TRUE(Stat("/Library/LaunchDaemons/com.tovi.u.h/keep").exists);
}

}  // namespace
}  // namespace Kestrin::ClientInstallerHelper::Testing
