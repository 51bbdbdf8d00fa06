/*
 * Pins shared constants to literal values, so that changing one of them by accident fails a test.
 */
#include "messaging/shared_names.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace Kestrin::Shared;

TEST(SharedNamesTest, ProtectedDirectoriesInOrder) {
    // An assertion that stops the test, since the fixed indexes 30 and 59 below need the full
    // list.
    ASSERT_EQ(kSIP_Directories.size(), 77u);
    EXPECT_EQ(kSIP_Directories.front(), "/Applications/App Store.app");
    EXPECT_EQ(kSIP_Directories[30], "/Applications/Utilities/Activity Monitor.app");
    EXPECT_EQ(kSIP_Directories[59], "/System");
    EXPECT_EQ(kSIP_Directories.back(), "/usr/standalone");
    // A set drops repeats, so an equal count means no directory is listed twice.
    EXPECT_EQ(std::set<std::string>(kSIP_Directories.begin(), kSIP_Directories.end()).size(), 77u);
    for (const auto& path : kSIP_Directories) {
        EXPECT_EQ(path.front(), '/') << path;
        EXPECT_NE(path.back(), '/') << path;
    }
}

TEST(SharedNamesTest, ChromeExtensionIdIsAStoreIdentifier) {
    // Chrome writes extension identifiers as 32 letters from a to p, one for each hex digit.
    ASSERT_EQ(kChromeExtensionId.size(), 32u);
    for (char letter : kChromeExtensionId) {
        EXPECT_TRUE(letter >= 'a' && letter <= 'p') << kChromeExtensionId;
    }
}

TEST(SharedNamesTest, InstallerAndHelperAgree) {
    EXPECT_EQ(kInstallerToHelperCommandConnectionString, "/var/kviucss");
    EXPECT_EQ(kHelperName, "com.tovi.i.h");
    EXPECT_EQ(kHelperName, kHelperPlistName);
    EXPECT_EQ(kUninstallHelperName, kUninstallHelperPlistName);
}

}  // namespace
