// What a screen reader gets from the real Installer window: under Xvfb with the accessibility
// bus, keyboard_walk.py reads the window's AT-SPI tree as the user and installs with the keyboard
// alone, in German, through a failed download and a stalled one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "definitions/locale_string_database.h"
#include "sandbox_testing/sandbox_test_support.h"
#include "test_support/files.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"
#include "window_testing/window_testing.h"

namespace Kestrin::Testing {
namespace {

using namespace std::chrono_literals;

// A session bus and the accessibility bus it launches, both the user's, as a desktop session
// has them; the address of the accessibility bus for the reader.
class AccessibilityBus {
  public:
    AccessibilityBus() {
        const std::string folder = "/tmp/tovi-a11y-session";
        std::filesystem::create_directories(folder);
        RunToEnd({"/bin/chown", SandboxUser().name + ":", folder});
        session_ = std::make_unique<Child>(AsUser(
            {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
             "--address=unix:path=" + folder + "/bus"}));
        const auto address = session_->ReadLine(20s);
        if (!address) throw std::runtime_error("no session bus");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        ::unsetenv("NO_AT_BRIDGE");
        // The session bus starts the accessibility bus when first asked, as on a desktop.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        Run answer;
        while (address_.empty() && std::chrono::steady_clock::now() < deadline) {
            // The reply's line: string "unix:path=...".
            answer = RunToEnd(AsUser({"/usr/bin/dbus-send", "--session", "--dest=org.a11y.Bus",
                                      "--print-reply", "/org/a11y/bus",
                                      "org.a11y.Bus.GetAddress"}));
            const auto at = answer.output.find("\"unix:");
            if (at != std::string::npos) {
                address_ = answer.output.substr(at + 1, answer.output.find('"', at + 1) - at - 1);
            }
        }
        if (address_.empty()) throw std::runtime_error("no accessibility bus: " + answer.output);
    }
    ~AccessibilityBus() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    const std::string& Address() const { return address_; }

  private:
    std::unique_ptr<Child> session_;
    std::string address_;
};

// The chosen language's texts for the reader, from the bundle's own store.
std::string WriteTexts(const std::string& language) {
    StringLocalization::LocaleStringDatabase store(TOVI_INSTALLER_BUNDLE);
    store.Open();
    store.ChooseLanguage({language});
    const auto catalogue = store.LoadCatalogue();
    const std::string path = "/tmp/tovi-a11y-texts.json";
    WriteFile(path, nlohmann::json(catalogue.messages).dump());
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    return path;
}

TEST(Accessibility, AWholeInstallationByKeyboardIsHeardInTheUsersLanguage) {
    VendorSimProcess::Options options;
    // The first package download fails; the next says nothing for long enough to be stopped.
    options.rules = {R"({"path": "/downloads/", "status": 404, "count": 1})",
                     R"({"path": "/downloads/", "stall_ms": 45000, "count": 1})"};
    VendorSimProcess sim(options);
    VirtualDisplay display;
    AccessibilityBus bus;
    const std::string texts = WriteTexts("de");
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    // Its log collects old logs in the working folder, which must be the user's to write.
    std::filesystem::current_path("/tmp");
    Child installer(AsUser({std::string(TOVI_INSTALLER_BUNDLE) + "/Contents/MacOS/Installer"}));
    ::setenv("AT_SPI_BUS_ADDRESS", bus.Address().c_str(), 1);
    Child reader(AsUser({"/usr/bin/python3", TOVI_KEYBOARD_WALK, texts}));
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    std::string said;
    while (auto line = reader.ReadLine(400s)) {
        said += *line + "\n";
    }
    // What a listener heard, kept in the test's log.
    std::cout << said;
    EXPECT_EQ(reader.Wait(10s), 0);
    // The walk ends with Close: the Installer ends as after any installation.
    EXPECT_EQ(installer.Wait(60s), 0);
    if (HasFailure() && std::filesystem::exists("/tmp/tovi_i.log")) {
        std::cerr << "/tmp/tovi_i.log:\n" << ReadFile("/tmp/tovi_i.log");
    }
}

}  // namespace
}  // namespace Kestrin::Testing
