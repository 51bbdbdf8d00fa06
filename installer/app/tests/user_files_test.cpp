/*
 * Checks the file helpers that work in folders a user can write to: writing and reading back a
 * file, refusing links put in its place, and creating a private staging directory. Each test works
 * in a temporary folder of its own. A refused read gives no value, while a refused write or
 * directory throws.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "installer_app/user_files.h"
#include "test_support/files.h"

namespace Kestrin::ClientInstaller::UserFiles {
namespace {

namespace fs = std::filesystem;

class UserFilesTest : public ::testing::Test {
  protected:
    // Reads through the test library, not the ReadFile under test, so the check of the target does
    // not depend on it.
    static std::string Content(const fs::path& path) { return Kestrin::Testing::ReadFile(path); }

    // Must stay above dir_, which is initialised from its path.
    Kestrin::Testing::TempDir temp_{"user-files"};
    fs::path dir_{temp_.Path()};
};

TEST_F(UserFilesTest, WritesThroughMissingFoldersAndReadsBackExactly) {
    const fs::path file = dir_ / "Library/Preferences/.tovi";
    WriteFile(file, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(ReadFile(file), "0123456789abcdef0123456789abcdef");
    // Folders made on the way get mode 0700, closed to group and others.
    EXPECT_EQ(fs::status(dir_ / "Library").permissions() & fs::perms::all, fs::perms::owner_all);
    // Two characters over 32: any left from the first write would show in the next read.
    WriteFile(file, "GC");
    EXPECT_EQ(ReadFile(file), "GC") << "the file is truncated, not overwritten in place";
    EXPECT_EQ(ReadFile(dir_ / "missing"), std::nullopt);
}

TEST_F(UserFilesTest, PlantedLinksAreNeitherFollowedNorOverwritten) {
    const fs::path target = dir_ / "target";
    std::ofstream(target) << "precious";
    const fs::path symbolic = dir_ / "symbolic";
    fs::create_symlink(target, symbolic);
    const fs::path hard = dir_ / "hard";
    fs::create_hard_link(target, hard);

    EXPECT_EQ(ReadFile(symbolic), std::nullopt);
    EXPECT_THROW(WriteFile(symbolic, "x"), std::runtime_error);
    // A hard link is an ordinary file to open, so refusing symbolic links alone would not catch
    // it.
    EXPECT_THROW(WriteFile(hard, "x"), std::runtime_error);
    EXPECT_EQ(Content(target), "precious");
}

TEST_F(UserFilesTest, StagingDirectoryIsPrivateAndAForeignOneIsRefused) {
    const fs::path staging = dir_ / "staging";
    CreateStagingDirectory(staging);
    struct stat status {};
    // lstat looks at the entry itself, so a link here would not pass for a directory; the mask
    // below also covers the set-id and sticky bits.
    ASSERT_EQ(::lstat(staging.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    CreateStagingDirectory(staging);  // ours already: accepted

    const fs::path open = dir_ / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    EXPECT_THROW(CreateStagingDirectory(open), std::runtime_error);

    // The link leads to a directory that was just accepted, so only its being a link can cause the
    // refusal.
    const fs::path link = dir_ / "link";
    fs::create_directory_symlink(staging, link);
    EXPECT_THROW(CreateStagingDirectory(link), std::runtime_error);

    // Only root may give a directory away, so other users skip this part.
    if (geteuid() == 0) {
        const fs::path foreign = dir_ / "foreign";
        // Copies the mode of staging, 0700, so that the owner is the only difference.
        fs::create_directory(foreign, staging);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_THROW(CreateStagingDirectory(foreign), std::runtime_error);
    }
}

}  // namespace
}  // namespace Kestrin::ClientInstaller::UserFiles
