// The done page's offers in the real window, against the user's real browser profiles: for each
// browser of the platform the user has and whose profiles lack the extension, one offer that
// opens the extension's address in that browser; no kernel-extension hint on Linux.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/shared_names.h"
#include "sandbox_testing/sandbox_test_support.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"
#include "window_testing/window_testing.h"

namespace Kestrin::Testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Safari is listed although no case expects it in the answer, so the loop below also checks that
// its offer stays hidden on this platform.
const std::vector<std::string> kBrowsers = {"chrome", "chromium", "firefox", "safari"};

// A profile folder of the user's, relative to the home folder, with or without the extension.
struct Profile {
    // May also name a folder that is no profile, such as "Crash Reports", or a bare profile root.
    std::string folder;
    bool with_extension;
};

// Gives the file that marks the extension as installed in a profile. Firefox keeps one package
// file, as in ".mozilla/firefox/x1.default-release/extensions/<id>.xpi"; the Chrome family keeps a
// folder per version, as in ".config/chromium/Default/Extensions/<id>/1.0/manifest.json".
std::string ExtensionIn(const std::string& folder) {
    if (folder.rfind(".mozilla/", 0) == 0) {
        return folder + "/extensions/" + Shared::kFirefoxExtensionId + ".xpi";
    }
    return folder + "/Extensions/" + Shared::kChromeExtensionId + "/1.0/manifest.json";
}

// Replaces all the user's profiles with the given ones. The roots are removed first, so no case
// inherits a browser or an extension from the one before.
void MakeProfiles(const std::vector<Profile>& profiles) {
    const fs::path home = SandboxUser().home;
    for (const char* root : {".config", ".mozilla", "Library"}) {
        fs::remove_all(home / root);
    }
    for (const auto& [folder, with_extension] : profiles) {
        fs::create_directories(home / folder);
        if (with_extension) {
            const fs::path extension = home / ExtensionIn(folder);
            fs::create_directories(extension.parent_path());
            std::ofstream(extension) << "{}";
        }
    }
    // The test creates these files under its own account; the Installer runs as the sandbox user,
    // who must own them as in a real home. The bare colon after the name also sets the user's
    // login group.
    RunToEnd({"/bin/chown", "-R", SandboxUser().name + ":", home.string()});
}

// One Installer serves all the cases: the profiles change underneath it, so each answer must come
// from a fresh look at the disk and not from one kept since the start.
TEST(BrowserOffers, TheDonePageOffersTheExtensionToEachBrowserThatLacksIt) {
    VendorSimProcess sim;
    VirtualDisplay display;
    fs::current_path("/tmp");
    ::setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9380", 1);
    // The inspector address is in the environment only while the child starts, and its port must
    // be the one given to the driver below.
    Child installer(AsUser({std::string(TOVI_INSTALLER_BUNDLE) + "/Contents/MacOS/Installer",
                            "--automation"}));
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    WebDriver driver(9380);
    // The page must be loaded before the cases call its functions.
    driver.WaitUntil("return !!document.getElementById('install');");

    const std::string chrome = ".config/google-chrome";
    const std::string chromium = ".config/chromium";
    const std::string firefox = ".mozilla/firefox";
    struct Case {
        std::string name;
        std::vector<Profile> profiles;
        // What the page call should return: no key for a browser without a profile root, false
        // where no profile has the extension, true where at least one has it.
        json answer;
    };
    const std::vector<Case> cases = {
        {"no browser", {}, json::object()},
        {"Chrome without", {{chrome + "/Default", false}, {chrome + "/Crash Reports", false}},
         {{"chrome", false}}},
        {"Chrome with, in its second profile",
         {{chrome + "/Default", false}, {chrome + "/Profile 1", true}},
         {{"chrome", true}}},
        {"Chromium without", {{chromium + "/Default", false}}, {{"chromium", false}}},
        {"Chromium with", {{chromium + "/Default", true}}, {{"chromium", true}}},
        {"Firefox without", {{firefox + "/x1.default-release", false}}, {{"firefox", false}}},
        {"Firefox with", {{firefox + "/x1.default-release", true}}, {{"firefox", true}}},
        {"all three without, and Safari's folder",
         {{chrome + "/Default", false},
          {chromium + "/Default", false},
          {firefox + "/x1.default-release", false},
          {"Library/Safari/Extensions", false}},
         {{"chrome", false}, {"chromium", false}, {"firefox", false}}},
        {"an empty profile root", {{chrome, false}}, {{"chrome", false}}},
    };
    for (const auto& [name, profiles, answer] : cases) {
        SCOPED_TRACE(name);
        MakeProfiles(profiles);
        EXPECT_EQ(driver.Execute("return SendMessage('arebrowserextsinstalled');"), answer);
        // The run's word that everything is in place shows the done page, which asks again.
        driver.Execute("OnMessage('installresult', '');");
        driver.WaitUntil("return !document.getElementById('done').hidden;");
        bool offered = false;
        for (const auto& browser : kBrowsers) {
            // Only a browser that is present and lacks the extension gets an offer. For {"chrome":
            // true} no offer is expected, so the section around them must be hidden too; for
            // {"chrome": false} Chrome's offer and the section show.
            const bool expected = answer.contains(browser) && answer[browser] == false;
            EXPECT_EQ(driver.IsShown("#extension-" + browser), expected) << browser;
            offered = offered || expected;
        }
        EXPECT_EQ(driver.IsShown("#extensions"), offered);
        EXPECT_FALSE(driver.IsShown("#kext")) << "Linux asks no approval of a kernel extension";
    }

    // Each offer opens its own address through the redirect service, in its own browser.
    MakeProfiles({{chrome + "/Default", false},
                  {chromium + "/Default", false},
                  {firefox + "/x1.default-release", false}});
    // Makes the page ask again. The last case left only Chrome's offer on show, so without this
    // there would be no Chromium or Firefox offer to click.
    driver.Execute("OnMessage('installresult', '');");
    // The README's picture of the done page, for a user with the three browsers.
    std::this_thread::sleep_for(700ms);
    // The environment variable wins over the build's folder, which is a macro of the same name.
    const char* snapshots = std::getenv("TOVI_SNAPSHOT_DIR");
    WriteFile(std::string(snapshots ? snapshots : TOVI_SNAPSHOT_DIR) + "/done-browsers.png",
              WindowPicture("Tovi Installer"));
    const std::map<std::string, std::string> launchers = {{"chrome", "/usr/bin/google-chrome"},
                                                          {"chromium", "/usr/bin/chromium"},
                                                          {"firefox", "/usr/bin/firefox"}};
    for (const auto& [browser, launcher] : launchers) {
        SCOPED_TRACE(browser);
        // Calls recorded up to now are skipped below, so only a call made after this click can
        // satisfy the check.
        const auto before = RecordedCalls().size();
        driver.Click("#extension-" + browser);
        const std::string address = "https://go.tovi.example/r/extension/" + browser;
        // The browser starts some time after the click, so the record is read repeatedly; an empty
        // list means the call was found, and otherwise the text names the missing one.
        const auto mismatches = Eventually([&] {
            const auto calls = RecordedCalls();
            for (size_t i = before; i < calls.size(); ++i) {
                // Only the program and the last argument are compared, so a launcher may be given
                // options in between.
                if (calls[i].front() == launcher && calls[i].back() == address) return
                    std::vector<std::string>{};
            }
            return std::vector<std::string>{"no " + launcher + " call with " + address};
        });
        EXPECT_EQ(mismatches, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace Kestrin::Testing
