#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A run that was killed leaves its staging directory; the next run removes it only when its
// owner is proven gone (nobody holds its lock) and it is a real directory of this user named as
// a run names it: never one whose run lives on, this process's own, one without a written lock,
// a link, another user's, nor anything a link inside it points to.
TEST_F(UserFilesTest, OnlyStagingDirectoriesWhoseRunIsGoneAreRemoved) {
    const auto run = [&](const std::string& name, bool stays) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            try {
                CreateStagingDirectory(dir_ / name);
            } catch (...) {
                _exit(1);
            }
            (void)!::write(ready[1], "x", 1);
            while (stays) ::pause();
            _exit(0);
        }
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1) << name;
        ::close(ready[0]);
        ::close(ready[1]);
        if (!stays) ::waitpid(child, nullptr, 0);
        return child;
    };
    const std::string live = "0a1b2c3d-0000-4000-8000-00000000000a";
    const std::string killed = "0a1b2c3d-0000-4000-8000-00000000000b";
    const std::string own = "0a1b2c3d-0000-4000-8000-00000000000c";
    const std::string unlocked = "0a1b2c3d-0000-4000-8000-00000000000d";
    const std::string empty_lock = "0a1b2c3d-0000-4000-8000-00000000000e";
    const std::string link = "0a1b2c3d-0000-4000-8000-00000000000f";
    const std::string foreign = "0a1b2c3d-0000-4000-8000-000000000010";
    const pid_t living = run(live, true);
    run(killed, false);
    run("not-a-run", false);
    run(foreign, false);
    std::ofstream(dir_ / killed / "vkdb") << "data";
    const fs::path outside = dir_ / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "precious") << "precious";
    fs::create_directory_symlink(outside, dir_ / killed / "planted");
    CreateStagingDirectory(dir_ / own);
    fs::create_directory(dir_ / unlocked);
    std::ofstream(dir_ / unlocked / "vkdb") << "data";
    fs::create_directory(dir_ / empty_lock);
    std::ofstream(dir_ / empty_lock / ".owner.lock").close();
    fs::create_directory_symlink("not-a-run", dir_ / link);
    const bool as_root = geteuid() == 0;
    if (as_root) {
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / foreign)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::lchown((dir_ / foreign).c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(RemoveAbandonedStagingDirectories(dir_), as_root ? 1u : 2u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / killed)));
    EXPECT_EQ(Content(outside / "precious"), "precious");
    for (const auto& kept : {live, own, unlocked, empty_lock, link, std::string("not-a-run")}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / kept))) << kept;
    }
    EXPECT_EQ(fs::exists(dir_ / foreign), as_root);
    EXPECT_TRUE(fs::exists(dir_ / "not-a-run" / ".owner.lock"));

    ::kill(living, SIGKILL);
    ::waitpid(living, nullptr, 0);
    EXPECT_EQ(RemoveAbandonedStagingDirectories(dir_), 1u);
    EXPECT_FALSE(fs::exists(dir_ / live));
    EXPECT_TRUE(fs::exists(dir_ / own));
}

// The run's end removes its staging directory without following a link in it, and a worker of
// the run that would make it again for a retry is refused.
TEST_F(UserFilesTest, AStagingDirectoryRemovedAtTheEndStaysRemoved) {
    const fs::path staging = dir_ / "staging";
    CreateStagingDirectory(staging);
    fs::create_directories(staging / "Tovi.app/Contents");
    std::ofstream(staging / "Tovi.app/Contents/Info.plist") << "plist";
    const fs::path outside = dir_ / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "precious") << "precious";
    fs::create_directory_symlink(outside, staging / "planted");

    RemoveStagingDirectory(staging);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(Content(outside / "precious"), "precious");
    EXPECT_THROW(CreateStagingDirectory(staging), std::runtime_error);
    EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace Kestrin::ClientInstaller::UserFiles
