// Opening addresses and applications: the sandbox's browser launchers record what they were
// asked to open.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

#include "launcher.h"
#include "sandbox_testing/sandbox_test_support.h"

namespace Kestrin::ClientInstaller::Launcher {
namespace {

namespace fs = boost::filesystem;
using namespace Kestrin::Testing;

// The & would split a command line if the address passed through a shell unquoted. The tests
// expect it back whole, as one argument.
const std::string kAddress = "https://go.tovi.example/r/install?deviceId=abc&x=1";

// The launcher calls recorded after the first `skip`, once `count` are there.
std::vector<std::vector<std::string>> CallsAfter(size_t skip, size_t count) {
    std::vector<std::vector<std::string>> calls;
    // The function given to Eventually returns what is still wrong: an empty list ends the wait,
    // "waiting" asks for another try. More calls than count also end it, and they are all
    // returned, so an unexpected extra call fails the comparison.
    Eventually([&] {
        calls = RecordedCalls();
        return calls.size() >= skip + count ? std::vector<std::string>{}
                                            : std::vector<std::string>{"waiting"};
    });
    // If the wait ran out with fewer calls than skip, the smaller number keeps the start within
    // the list, and the result is empty.
    return {calls.begin() + static_cast<long>(std::min(skip, calls.size())), calls.end()};
}

TEST(Launcher, OpensAddressesWithTheBrowserOfTheBundleIdentifier) {
    struct Case {
        std::string bundle_id;
        std::vector<std::string> call;
    };
    // Chrome and Chromium get -- before the address, which ends their options; Firefox and
    // xdg-open get the address alone. Safari has no program here and opens the default browser, as
    // an empty identifier does.
    const std::vector<Case> cases = {
        {"com.google.Chrome", {"/usr/bin/google-chrome", "--", kAddress}},
        {"org.chromium.Chromium", {"/usr/bin/chromium", "--", kAddress}},
        {"org.mozilla.firefox", {"/usr/bin/firefox", kAddress}},
        {"com.apple.Safari", {"/usr/bin/xdg-open", kAddress}},
        {"", {"/usr/bin/xdg-open", kAddress}},
    };
    for (const auto& [bundle_id, call] : cases) {
        // The record keeps growing from call to call, so its length beforehand marks where this
        // case begins.
        const auto before = RecordedCalls().size();
        OpenUrl(kAddress, bundle_id);
        EXPECT_EQ(CallsAfter(before, 1), (std::vector<std::vector<std::string>>{call}))
            << bundle_id;
    }
}

TEST(Launcher, FallsBackToTheDefaultBrowserWhenTheNamedOneIsMissing) {
    // These are real system paths and this test does not put them back, so a test that needs the
    // named browsers has to run before it in the same sandbox.
    fs::remove("/usr/bin/google-chrome");
    fs::remove("/usr/bin/chromium");
    fs::remove("/usr/bin/firefox");
    for (const std::string bundle_id :
         {"com.google.Chrome", "org.chromium.Chromium", "org.mozilla.firefox"}) {
        const auto before = RecordedCalls().size();
        OpenUrl(kAddress, bundle_id);
        EXPECT_EQ(CallsAfter(before, 1),
                  (std::vector<std::vector<std::string>>{{"/usr/bin/xdg-open", kAddress}}))
            << bundle_id;
    }
}

// Whatever the page passes, nothing but a web address reaches a browser, and never as an
// option.
TEST(Launcher, RefusesAnythingButAWebAddress) {
    // Taken once, ahead of all the refused addresses, so a single one that got through would
    // appear before the sentinel in the final comparison.
    const auto before = RecordedCalls().size();
    for (const std::string address :
         {"", "--help", "-new-instance", "--user-data-dir=/tmp/x https://go.tovi.example/",
          "file:///etc/shadow", "javascript:alert(1)", "ftp://go.tovi.example/x",
          "https://go.tovi.example/a b", "http//go.tovi.example/", "https://", "/etc/passwd",
          "~/Library", "https://go.tovi.example/\n--help"}) {
        for (const std::string bundle_id : {"com.google.Chrome", "org.mozilla.firefox", ""}) {
            OpenUrl(address, bundle_id);
        }
    }
    // Sentinel: once it is recorded, nothing earlier can still be on its way.
    OpenUrl("HTTP://GO.TOVI.EXAMPLE/", "");
    // Exactly one call for 40 attempts. The sentinel's capitals also show that the scheme is
    // matched in either case and that the address is passed on unchanged.
    EXPECT_EQ(
        CallsAfter(before, 1),
        (std::vector<std::vector<std::string>>{{"/usr/bin/xdg-open", "HTTP://GO.TOVI.EXAMPLE/"}}));
}

TEST(Launcher, StartsTheBundlesMainExecutable) {
    const std::string bundle = "/tmp/Tovi.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    // Rewrites Info.plist with another executable name, so the same bundle can be started first
    // with a proper name and then with one that points elsewhere.
    auto info = [&](const std::string& executable) {
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>"
            << executable << "</string></dict></plist>\n";
    };
    // The program under test here is the bundle's: it reports how it was started.
    std::ofstream(bundle + "/Contents/MacOS/Tovi")
        << "#!/bin/sh\necho \"$# $(readlink /proc/$$/fd/0)\" > /tmp/started\n";
    // A newly written file has no execute permission, and without it the script could not be
    // started.
    fs::permissions(bundle + "/Contents/MacOS/Tovi", fs::perms(0755));
    info("Tovi");
    OpenApplication(bundle);
    // The script reports its argument count and where its standard input leads: "0 /dev/null"
    // means no arguments and no input inherited from the installer. It runs on its own time, hence
    // the polling, and a mismatch returns the content so that the failure shows it.
    EXPECT_EQ(Eventually([] {
                  return Stat("/tmp/started").content == "0 /dev/null\n"
                             ? std::vector<std::string>{}
                             : std::vector<std::string>{Stat("/tmp/started").content};
              }),
              std::vector<std::string>{});

    // A name that leaves the bundle is not started.
    fs::remove("/tmp/started");
    std::ofstream("/tmp/outside") << "#!/bin/sh\ntouch /tmp/started\n";
    fs::permissions("/tmp/outside", fs::perms(0755));
    // Three steps up from Contents/MacOS is /tmp, so the name leads to /tmp/outside. That file
    // exists and is executable, so a missing program cannot be the reason it does not start.
    info("../../../outside");
    OpenApplication(bundle);
    OpenApplication("/tmp/no-such.app");
    OpenSecuritySettings();
    // Programs start in the background, so the absence of the marker means something only after a
    // pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(Stat("/tmp/started").exists);
}

}  // namespace
}  // namespace Kestrin::ClientInstaller::Launcher
