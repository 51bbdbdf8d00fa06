// As root inside the throwaway root: the folders root writes into, checked level by level.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/filesystem.h"

namespace {

namespace fs = std::filesystem;
using Kestrin::Utilities::Directory::OpenRootFolder;
using Kestrin::Utilities::Directory::UntrustedFolder;

// Each test removes this folder first, so nothing depends on what an earlier one left.
const std::string kBase = "/tovi-root-folders";
constexpr uid_t kUser = 65534;

// The mode is set by chmod and not at creation, where the umask would take bits away. A failed
// ASSERT leaves just this function, not the test that called it.
void Folder(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// prepare builds the folders, then path and shared_last go to OpenRootFolder. When trusted is
// false the call must throw UntrustedFolder.
struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string path;
    bool shared_last;
    bool trusted;
};

TEST(OpenRootFolder, TrustsOnlyFoldersNoOneButRootCanChange) {
    // The write bits and the group decide between similar cases: 0775 passes with group 0 but
    // fails with group 50, and 0757 fails although root owns the folder. In 01725 the group may
    // write and others may not, so it passes. Paths ending in "below" show that a level above the
    // last one is judged too. shared_last excuses the last level alone: the same 0777 folder
    // passes as the end of the path and fails in the middle.
    const std::vector<Case> cases = {
        {"missing levels are made", [] {}, kBase + "/new/deeper", false, true},
        {"root's, group 0 may write", [] { Folder(kBase + "/wheel", 0775); }, kBase + "/wheel",
         false, true},
        {"sticky and group 0 write, as the product's own folder",
         [] { Folder(kBase + "/support", 01725); }, kBase + "/support/below", false, true},
        {"another group may write", [] { Folder(kBase + "/staff", 0775, 0, 50); },
         kBase + "/staff/below", false, false},
        {"others may write", [] { Folder(kBase + "/open", 0757); }, kBase + "/open", false,
         false},
        {"a user's folder", [] { Folder(kBase + "/users", 0755, kUser, kUser); },
         kBase + "/users/below", false, false},
        {"a link to root's folder",
         [] {
             // The target would pass on its own, so the refusal comes from the link.
             Folder(kBase + "/real", 0755);
             fs::create_directory_symlink(kBase + "/real", kBase + "/link");
         },
         kBase + "/link/below", false, false},
        {"a file on the way",
         [] {
             Folder(kBase, 0755);
             std::ofstream(kBase + "/file");
         },
         kBase + "/file/below", false, false},
        {"a shared last level", [] { Folder(kBase + "/apps", 0777, kUser, kUser); },
         kBase + "/apps", true, true},
        {"a shared level that is not the last", [] { Folder(kBase + "/apps", 0777, kUser, kUser); },
         kBase + "/apps/below", true, false},
        {"dot-dot", [] { Folder(kBase + "/a", 0755); }, kBase + "/a/../a", false, false},
        {"relative", [] {}, "tovi-root-folders", false, false},
    };
    for (const auto& c : cases) {
        // The tree is rebuilt for each case, because modes, owners and links of the previous one
        // would change the verdict.
        fs::remove_all(kBase);
        Folder(kBase, 0755);
        c.prepare();
        try {
            const auto folder = OpenRootFolder(c.path, c.shared_last);
            // Reaching this line means there was no refusal, so a case marked untrusted fails
            // here.
            EXPECT_TRUE(c.trusted) << c.name;
            ASSERT_TRUE(folder) << c.name;
            struct stat opened {};
            struct stat named {};
            ASSERT_EQ(::fstat(*folder, &opened), 0);
            ASSERT_EQ(::stat(c.path.c_str(), &named), 0) << c.name;
            // Equal inode numbers show that the returned descriptor is open on the folder the path
            // names, not on a parent.
            EXPECT_EQ(opened.st_ino, named.st_ino) << c.name;
        } catch (const UntrustedFolder& refusal) {
            // Just UntrustedFolder counts as a refusal. Another exception escapes and fails the
            // test, even for a case that expects one.
            EXPECT_FALSE(c.trusted) << c.name << ": " << refusal.what();
        }
    }
}

TEST(OpenRootFolder, MakesMissingLevelsRootsWithMode0755WhateverTheUmask) {
    fs::remove_all(kBase);
    // Under this umask a plain mkdir with 0755 would give 0700, so the mode has to be set in a way
    // the umask can't reduce. The old mask is put back before the checks, which may end the test
    // early.
    const mode_t old = ::umask(077);
    OpenRootFolder(kBase + "/a/b");
    ::umask(old);
    for (const auto& level : {kBase, kBase + "/a", kBase + "/a/b"}) {
        struct stat status {};
        ASSERT_EQ(::stat(level.c_str(), &status), 0) << level;
        // The mask drops the file-type bits that st_mode also carries, leaving the permission and
        // sticky bits.
        EXPECT_EQ(status.st_mode & 07777, 0755u) << level;
        EXPECT_EQ(status.st_uid, 0u) << level;
    }
}

TEST(OpenRootFolder, ALevelThatCannotBeMadeRaisesItsError) {
    // The base is made sound first, so the failure can come just from the last name: 300
    // characters exceed the usual limit of 255, for root as well.
    fs::remove_all(kBase);
    Folder(kBase, 0755);
    // A name too long for any file system.
    EXPECT_THROW(OpenRootFolder(kBase + "/" + std::string(300, 'x')), std::system_error);
}

}  // namespace
