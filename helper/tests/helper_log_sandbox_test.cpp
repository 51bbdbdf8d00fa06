// The helper's own log: root's file in folders only root may change, whatever the user did to the
// shared log in "/tmp" first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper_testing/helper_test_support.h"
#include "messaging/shared_names.h"
#include "test_support/files.h"

namespace Kestrin::ClientInstallerHelper::Testing {
namespace {

using Kestrin::Testing::AsUser;
using Kestrin::Testing::ReadFile;
using Kestrin::Testing::RunToEnd;

TEST(HelperLog, LinesGoToRootsOwnLogWhenTheUserMadeTheSharedOneFirst) {
    for (const auto* path : {"/Library", "/tmp/tovi_i.log"}) RemoveAll(path);
    // The Installer, run by the user, always writes the shared log before the helper starts.
    ASSERT_EQ(RunToEnd(AsUser({"/bin/sh", "-c", "echo 'the user' >/tmp/tovi_i.log"})).status, 0);
    auto helper = StartHelper();

    // A launchd job that is no plist is refused, and the refusal logged.
    const auto staging = NewStagingFolder();
    MakeTree(staging, {{"com.tovi.a.plist", {Item::Kind::kFile, "echo agent"}}});
    RunClient(kClient, {"connect", "send", "65", staging, "expect-closed", "2"});

    EXPECT_EQ(Eventually([] {
                  return ReadFile(Shared::kHelperLogFile).find("]: Install request 65 refused: ") ==
                                 std::string::npos
                             ? std::vector<std::string>{"no refusal logged"}
                             : std::vector<std::string>{};
              }),
              std::vector<std::string>{});
    const auto log = Stat(Shared::kHelperLogFile);
    EXPECT_FALSE(log.is_link);
    EXPECT_EQ(log.uid, 0u);
    EXPECT_EQ(log.mode, 0644u);
    for (const auto* folder : {"/Library/Logs", "/Library/Logs/tovi"}) {
        EXPECT_EQ(Stat(folder).uid, 0u) << folder;
        EXPECT_EQ(Stat(folder).mode, 0755u) << folder;
    }
    EXPECT_EQ(Stat("/tmp/tovi_i.log").content, "the user\n");
}

}  // namespace
}  // namespace Kestrin::ClientInstallerHelper::Testing
