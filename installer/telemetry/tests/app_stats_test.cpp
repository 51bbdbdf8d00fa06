/*
 * Checks how AppStats::CollectApps turns a folder tree into a list of applications. Each test
 * builds its own tree in a temporary folder, mostly through AddApp, runs the collector on it and
 * compares the names found. The bundles hold copies of a signed or an unsigned program, so team
 * ids come from real files rather than from the property list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "telemetry/app_stats.h"
#include "test_support/files.h"

namespace Kestrin::Stats {
namespace {

namespace fs = boost::filesystem;

std::string InfoPlist(const std::string& id, const std::string& name, const std::string& version,
                      const std::string& executable) {
    // The values go in without XML escaping, so callers must pass text free of markup characters.
    // An empty version leaves the key out altogether, which is how a test gets a bundle with no
    // version.
    std::string keys = "<key>CFBundleIdentifier</key><string>" + id + "</string>" +
                       "<key>CFBundleName</key><string>" + name + "</string>" +
                       "<key>CFBundleExecutable</key><string>" + executable + "</string>";
    if (!version.empty()) {
        keys += "<key>CFBundleShortVersionString</key><string>" + version + "</string>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + keys +
           "</dict></plist>\n";
}

// A fake applications folder with bundles whose executables are real signed and
// unsigned programs.
class AppStatsTest : public ::testing::Test {
  protected:
    void AddApp(const std::string& relative, const std::string& id, const std::string& version,
                const std::string& program) {
        const fs::path bundle = root_ / relative;
        fs::create_directories(bundle / "Contents/MacOS");
        const std::string name = bundle.stem().string();
        // The temporary stream closes at the end of the statement, so the list is complete on disk
        // before anything reads it. The folder's stem serves as both bundle name and executable
        // name: "Utilities/Monitor.app" gives "Monitor".
        std::ofstream(bundle / "Contents/Info.plist") << InfoPlist(id, name, version, name);
        if (!program.empty()) {
            std::filesystem::copy_file(program, (bundle / "Contents/MacOS" / name).string());
        }
    }

    // Sorted so that the comparisons do not depend on the order in which the folder is walked.
    static std::vector<std::string> Names(const std::vector<App>& apps) {
        std::vector<std::string> names;
        for (const auto& app : apps) {
            names.push_back(app.name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    Kestrin::Testing::TempDir temp_{"tovi-apps"};
    // Initialized from temp_, so it must stay declared after it.
    fs::path root_{temp_.Path()};
};

TEST_F(AppStatsTest, FindsBundlesThroughFoldersButNeverInsideABundle) {
    AddApp("Editor.app", "org.example.editor", "2.1", TELEMETRY_SIGNED_PROGRAM);
    AddApp("Utilities/Monitor.app", "org.example.monitor", "1.0", TELEMETRY_UNSIGNED_PROGRAM);
    AddApp("Utilities/Deep/Er/Tool.app", "org.example.tool", "3", TELEMETRY_UNSIGNED_PROGRAM);
    AddApp("Editor.app/Contents/Helpers/Nested.app", "org.example.nested", "1", "");
    // Only Plugin.app gets a property list here; Suite.app around it has none. Neither may appear:
    // Suite lacks its data, and Plugin lies inside a bundle.
    AddApp("Suite/Suite.app/Contents/Plugins/Plugin.app", "org.example.plugin", "1", "");
    fs::create_directories(root_ / "Suite/Suite.app/Contents");
    std::ofstream(root_ / "Plain.app") << "a file, not a bundle";
    // Following either link would list Editor or Monitor and Tool a second time, and the exact
    // comparison below would fail.
    fs::create_directory_symlink(root_ / "Editor.app", root_ / "Link.app");
    fs::create_directory_symlink(root_ / "Utilities", root_ / "LinkedFolder");

    const auto apps = AppStats::CollectApps(root_.string());
    EXPECT_EQ(Names(apps), std::vector<std::string>({"Editor", "Monitor", "Tool"}));
    for (const auto& app : apps) {
        if (app.name == "Editor") {
            EXPECT_EQ(app.bundle_id, "org.example.editor");
            EXPECT_EQ(app.version, "2.1");
            EXPECT_EQ(app.team_id, TELEMETRY_FIXTURE_TEAM);
        } else {
            EXPECT_EQ(app.team_id, "");
        }
    }
}

// A missing version or executable does not cost a bundle its place, but a missing or unreadable
// property list does. The two bundles with the platform prefix differ only in their signature: the
// unsigned Calculator is left out, while Signed Apple stays because its program carries a team.
TEST_F(AppStatsTest, MissingValuesAndUnsignedAppleBundles) {
    AddApp("NoVersion.app", "org.example.noversion", "", TELEMETRY_UNSIGNED_PROGRAM);
    AddApp("NoProgram.app", "org.example.noprogram", "1", "");
    AddApp("Calculator.app", "com.apple.calculator", "10", TELEMETRY_UNSIGNED_PROGRAM);
    AddApp("Signed Apple.app", "com.apple.signed", "1", TELEMETRY_SIGNED_PROGRAM);
    AddApp("Broken.app", "org.example.broken", "1", TELEMETRY_UNSIGNED_PROGRAM);
    std::ofstream(root_ / "Broken.app/Contents/Info.plist") << "<plist><dict><key>";
    fs::create_directories(root_ / "Empty.app");

    const auto apps = AppStats::CollectApps(root_.string());
    EXPECT_EQ(Names(apps), std::vector<std::string>({"NoProgram", "NoVersion", "Signed Apple"}));
    for (const auto& app : apps) {
        if (app.name == "NoVersion") {
            EXPECT_EQ(app.version, "");
        }
        if (app.name == "Signed Apple") {
            EXPECT_EQ(app.team_id, TELEMETRY_FIXTURE_TEAM);
        }
    }
}

TEST_F(AppStatsTest, AnEntryThatCannotBeExaminedIsSkipped) {
    AddApp("Editor.app", "org.example.editor", "2.1", "");
    // A folder that lists fine but whose entry's full path is too long to be
    // examined: one odd folder must not cost the other applications.
    fs::path deep = root_;
    // Each round adds a separator and 200 characters, and the last part fills up to exactly 3950.
    // From a root of 30 characters, 19 rounds reach 3849 and 100 more characters with their
    // separator give 3950. The 250-character entry below then has a full path of 4201, beyond the
    // 4096 that Linux accepts.
    while (deep.string().size() + 201 <= 3950) {
        deep /= std::string(200, 'd');
    }
    if (deep.string().size() + 1 < 3950) {
        deep /= std::string(3950 - deep.string().size() - 1, 'e');
    }
    fs::create_directories(deep);
    const std::filesystem::path previous = std::filesystem::current_path();
    const std::string entry(250, 'x');
    // The entry can only be made by its relative name, from inside the deep folder, because its
    // full path is refused. Its removal further down goes the same way.
    std::filesystem::current_path(deep.string());
    std::filesystem::create_directory(entry);
    std::filesystem::current_path(previous);

    std::vector<App> apps;
    bool raised = false;
    // Caught rather than left to fail the test here, so that the entry is removed and the working
    // directory restored before the checks.
    try {
        apps = AppStats::CollectApps(root_.string());
    } catch (const std::exception&) {
        raised = true;
    }
    std::filesystem::current_path(deep.string());
    std::filesystem::remove(entry);
    std::filesystem::current_path(previous);
    EXPECT_FALSE(raised);
    EXPECT_EQ(Names(apps), std::vector<std::string>({"Editor"}));
}

TEST_F(AppStatsTest, MissingOrUnlistableFolderGivesNothing) {
    EXPECT_TRUE(AppStats::CollectApps((root_ / "missing").string()).empty());
    std::ofstream(root_ / "file") << "x";
    EXPECT_TRUE(AppStats::CollectApps((root_ / "file").string()).empty());
}

}  // namespace
}  // namespace Kestrin::Stats
