// The administrator's settings file: its lines, and who may have written it. Runs as root in
// the sandbox, where files of root's and of an ordinary user can be made.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/settings_file.h"

namespace Kestrin::Utilities {
namespace {

namespace fs = std::filesystem;
const std::string kFolder = "/etc/tovi-settings-test";
// The tests replace this file and its folder freely, so the folder must be one that nothing else
// uses.
const std::string kPath = kFolder + "/installer.conf";
constexpr uid_t kUser = 65534;

TEST(SettingsFile, ReadsKeyValueLines) {
    // One text covers the lenient side of the format: comments and blank lines are skipped, and
    // spaces around key and value are dropped, as is the carriage return of a Windows line ending.
    // The line splits at its first "=", so the mirror keeps the second one in its value.
    const auto settings = SettingsFile::Parse(
        "# the administrator's choices\n\n  allow_downgrade = true \nmirror=https://a/b=c\r\n"
        "empty=\n");
    EXPECT_EQ(settings.Value("allow_downgrade"), "true");
    EXPECT_EQ(settings.Value("mirror"), "https://a/b=c");
    // A key with nothing after "=" is present with an empty value, unlike a missing key, which
    // gives nullopt.
    EXPECT_EQ(settings.Value("empty"), "");
    EXPECT_EQ(settings.Value("missing"), std::nullopt);
    EXPECT_TRUE(settings.Flag("allow_downgrade", false));
    EXPECT_FALSE(settings.Flag("missing", false));
    // The default stands in for a missing key alone. A value that is not a flag throws, so a
    // mistyped setting is not quietly taken as false.
    EXPECT_THROW(settings.Flag("mirror", false), SettingsError);
    // The three are a line without "=", an empty key, and a key given twice, where neither value
    // may win silently.
    for (const char* bad : {"allow_downgrade\n", "=true\n", "a=1\na=2\n"}) {
        EXPECT_THROW(SettingsFile::Parse(bad), SettingsError) << bad;
    }
}

TEST(SettingsFile, OnlyRootMayHaveWrittenIt) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool trusted;
    };
    // chmod sets the exact mode, which the umask could have reduced when the file was created.
    const auto write = [](mode_t mode, uid_t owner) {
        std::ofstream(kPath, std::ios::trunc) << "allow_downgrade=true\n";
        ::chmod(kPath.c_str(), mode);
        ::chown(kPath.c_str(), owner, 0);
    };
    const std::vector<Case> cases = {
        {"root's, 0644", [&] { write(0644, 0); }, true},
        {"root's, 0600", [&] { write(0600, 0); }, true},
        {"a user's", [&] { write(0644, kUser); }, false},
        {"group-writable", [&] { write(0664, 0); }, false},
        {"world-writable", [&] { write(0646, 0); }, false},
        {"a link to root's file",
         [&] {
             // The real file is root's with mode 0644 and would pass, so the link is the reason
             // for the refusal.
             write(0644, 0);
             fs::rename(kPath, kFolder + "/real");
             fs::create_symlink(kFolder + "/real", kPath);
         },
         false},
        {"a second link",
         [&] {
             // Owner and mode are as in the accepted case; the second name for the same file is
             // the one difference.
             write(0644, 0);
             fs::create_hard_link(kPath, kFolder + "/other");
         },
         false},
        {"in a folder a user may change",
         [&] {
             // The file itself is fine, but whoever owns the folder could swap it for another.
             write(0644, 0);
             ::chown(kFolder.c_str(), kUser, kUser);
         },
         false},
        {"a folder", [&] { fs::create_directory(kPath); }, false},
    };
    for (const auto& c : cases) {
        // Removing the folder also undoes a changed owner or a folder standing in the file's
        // place, so no case affects the next.
        fs::remove_all(kFolder);
        fs::create_directories(kFolder);
        ::chmod(kFolder.c_str(), 0755);
        c.make();
        if (c.trusted) {
            EXPECT_TRUE(SettingsFile::Read(kPath).Flag("allow_downgrade", false)) << c.name;
        } else {
            EXPECT_THROW(SettingsFile::Read(kPath), SettingsError) << c.name;
        }
    }
    fs::remove_all(kFolder);
    // Absence is not an error: a missing file or folder reads as settings without keys, so
    // defaults apply and Value gives nullopt.
    EXPECT_FALSE(SettingsFile::Read(kPath).Flag("allow_downgrade", false)) << "no file";
    EXPECT_FALSE(SettingsFile::Read("/nonexistent/x.conf").Value("a")) << "no folder";
}

}  // namespace
}  // namespace Kestrin::Utilities
