// The release file as a user meets it, as root inside the sandbox: the file the build made,
// downloaded into the ordinary user's Downloads folder with the origin the browser recorded, and
// run there by that user, with vendor-sim on the product's hosts and the real helper.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox_testing/sandbox_test_support.h"
#include "test_support/files.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"
#include "window_testing/window_testing.h"

namespace Kestrin::Testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kOrigin = "https://go.tovi.example/download?id=ABC123&br=ff";
const std::string kDamaged = "this file is damaged or was not made by Tovi's team";

// The folders the release file unpacks into.
std::vector<std::string> PrivateFolders() {
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        if (entry.path().filename().string().rfind("tovi-installer.", 0) == 0) {
            folders.push_back(entry.path().string());
        }
    }
    return folders;
}

bool HelperRunning() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.string().rfind("/Library/PrivilegedHelperTools/", 0) == 0) return true;
    }
    return false;
}

class ReleaseFile : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string path :
             {"/Library", "/Applications/Tovi.app", "/Applications/ToviUninstaller.app",
              "/tmp/tovi_i.log"}) {
            fs::remove_all(path);
        }
        for (const auto& entry : fs::directory_iterator(SandboxUser().home)) {
            fs::remove_all(entry.path());
        }
        SetPkexecAnswer("allow");
        sim_ = std::make_unique<VendorSimProcess>();
    }

    void TearDown() override {
        if (HasFailure() && fs::exists("/tmp/tovi_i.log")) {
            std::cerr << "/tmp/tovi_i.log:\n" << ReadFile("/tmp/tovi_i.log");
        }
        // The helper leaves on its own after an installation; the next test needs it gone.
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        while (HelperRunning() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
    }

    // The release file as the browser left it in Downloads: the user's, not executable, with
    // its origin. `change` flips one byte at that offset from the start (negative: from the end).
    std::string Download(std::optional<long> change = std::nullopt) {
        const std::string downloads = SandboxUser().home + "/Downloads";
        const std::string file = downloads + "/Tovi-Installer.run";
        fs::create_directories(downloads);
        std::string bytes = ReadFile(TOVI_RELEASE_FILE);
        if (change) {
            const size_t offset = *change >= 0 ? *change : bytes.size() + *change;
            bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0x01);
        }
        WriteFile(file, bytes);
        fs::permissions(file, fs::perms(0644));
        EXPECT_EQ(::setxattr(file.c_str(), "user.xdg.origin.url", kOrigin.data(), kOrigin.size(), 0),
                  0);
        RunToEnd({"/bin/chown", "-R", SandboxUser().name + ":", downloads});
        return file;
    }

    // What a user types: make the download executable and run it from the home folder.
    std::vector<std::string> AsUserRunning(const std::string& file,
                                           const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {
            "/bin/sh", "-c", "cd \"$HOME\" && chmod +x \"$1\" && exec \"$@\" 2>&1", "sh", file};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return AsUser(argv);
    }

    json Event(const std::string& name) {
        for (const auto& event : sim_->Events()) {
            if (event.value("event", "") == name) return event;
        }
        return nullptr;
    }

    std::unique_ptr<VendorSimProcess> sim_;
};

TEST_F(ReleaseFile, InstallsUnattendedWithTheOriginOfTheDownload) {
    const std::string file = Download();
    const Kestrin::Testing::Run run = RunToEnd(AsUserRunning(file, {"--unattended"}), 300s);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(fs::exists("/Library/Application Support/tovi"));
    EXPECT_FALSE(Event("Install_Complete").is_null());

    const json init = Event("Install_Init");
    ASSERT_FALSE(init.is_null());
    EXPECT_EQ(init["fields"]["suggested_device_id"], "ABC123");
    EXPECT_EQ(init["fields"]["device_id"], "ABC123");
    EXPECT_EQ(ReadFile(SandboxUser().home + "/Library/Preferences/.browserinfo"), "FF");
    // The Installer's end rotated its log into "tovi_logs" in the folder it ran in.
    std::string log;
    for (const auto& entry : fs::directory_iterator(SandboxUser().home + "/tovi_logs")) {
        log += ReadFile(entry.path());
    }
    EXPECT_NE(log.find("App loaded from dmg path: " + file + "\n"), std::string::npos);
    EXPECT_NE(log.find("App downloaded from url: " + kOrigin + "\n"), std::string::npos);
    EXPECT_EQ(PrivateFolders(), std::vector<std::string>{});
}

// The window runs from a private folder of the user's, shows the download's origin to the page,
// and the folder goes with the window. The vendor is slow to answer the device merge, which the
// run sends after the window is up: the page's calls made meanwhile are answered, not lost.
TEST_F(ReleaseFile, TheWindowRunsFromAPrivateFolderThatGoesWithIt) {
    sim_.reset();
    sim_ = std::make_unique<VendorSimProcess>(
        VendorSimProcess::Options{.rules = {R"({"path": "/api/client/merge", "hold_ms": 4000})"}});
    const std::string file = Download();
    VirtualDisplay display;
    ::setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9290", 1);
    Child release(AsUserRunning(file, {"--automation"}));
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    WebDriver driver(9290);
    driver.WaitUntil("return !!document.getElementById('install');");
    EXPECT_EQ(driver.Execute("return SendMessage('getsuggesteddeviceid');"), "ABC123");
    EXPECT_EQ(driver.Execute("return SendMessage('getdownloadbrowser');"), 3);

    const auto folders = PrivateFolders();
    ASSERT_EQ(folders.size(), 1u);
    const Status folder = Stat(folders[0]);
    EXPECT_EQ(folder.uid, SandboxUser().uid);
    EXPECT_EQ(folder.mode, 0700u);
    const auto contents = [](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    };
    EXPECT_EQ(contents(folders[0]), std::vector<std::string>{"payload"})
        << "the check's files are gone while it runs";
    EXPECT_EQ(contents(folders[0] + "/payload"), std::vector<std::string>{"Installer.app"});

    RequestWindowClose("Tovi Installer");
    EXPECT_EQ(release.Wait(30s), 0);
    EXPECT_EQ(PrivateFolders(), std::vector<std::string>{});
}

// One changed byte anywhere is refused before anything of the file runs, and nothing is left.
TEST_F(ReleaseFile, OneChangedByteIsRefusedBeforeAnythingRuns) {
    const std::string original = ReadFile(TOVI_RELEASE_FILE);
    const long anchor = static_cast<long>(original.find("-----BEGIN CERTIFICATE-----"));
    ASSERT_GT(anchor, 0);
    struct Case {
        std::string where;
        long offset;
    };
    for (const auto& [where, offset] : {
             Case{"a comment of the header", 20},
             Case{"the header's anchor", anchor + 100},
             Case{"the middle of the payload", static_cast<long>(original.size() / 2)},
             Case{"the signature", -200},
             Case{"the signature's magic", -1},
         }) {
        SCOPED_TRACE(where);
        const Kestrin::Testing::Run run = RunToEnd(AsUserRunning(Download(offset), {"--unattended"}), 60s);
        EXPECT_EQ(run.status, 6) << run.output;
        EXPECT_NE(run.output.find(kDamaged), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists("/tmp/tovi_i.log") || fs::exists(SandboxUser().home + "/tovi_logs"))
            << "the Installer ran";
        EXPECT_EQ(sim_->Events().size(), 0u);
        EXPECT_EQ(PrivateFolders(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace Kestrin::Testing
