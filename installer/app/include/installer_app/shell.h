#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "installer_app/constants.h"
#include "installer_app/run_outcome.h"

namespace Kestrin::ClientInstaller {

struct Context;

// The window and the page, as the run sees them: a window with a web page, or the terminal of
// the unattended mode. Every method runs on the main thread, inside its GLib main loop; the
// installer thread reaches them through Kestrin::Events::RunOnMainThread (waiting) and
// Kestrin::Events::PostToMainThread (not waiting).
class IShell {
  public:
    virtual ~IShell() = default;

    // Built once each, in this order, while the run's initialize state waits for each.
    virtual void SetupAppWindow(Context* context) = 0;
    virtual void SetupMenu(Context* context) = 0;
    // `page` is the page's path in the bundle's resources, "" when the bundle has none.
    virtual void SetupWebView(Context* context, const std::string& page) = 0;

    // The page calls are registered and the run waits for "startinstall".
    virtual void RunReady(Context* context) {}

    // Calls the page's "OnMessage(name, value)".
    virtual void SendPageMessage(const std::string& name, const nlohmann::json& value) = 0;

    // How an attempt ended: tells the page, which offers what comes next.
    virtual void ShowOutcome(const RunOutcome& outcome) {
        for (const auto& [name, value] : PageMessagesFor(outcome)) {
            SendPageMessage(name, value);
        }
    }

    // The server `host` has sent nothing for `seconds` (0: bytes flow again).
    virtual void ShowStall(uint64_t seconds, const std::string& host) {
        SendPageMessage(Constants::kStallPageMessage, seconds);
    }

    // The package's bytes so far and in all, while it downloads; the page shows percents only.
    virtual void ShowBytes(uint64_t done, uint64_t total) {}

    // Shows or hides the window's close button.
    virtual void SetClosable(bool closable) = 0;
    virtual void BringToFront() = 0;
    // Hides the window for good: the first step of quitting.
    virtual void HideWindow() = 0;

    // Opens the address in the browser with that bundle identifier ("com.google.Chrome",
    // "org.chromium.Chromium", "com.apple.Safari", "org.mozilla.firefox"), or in the default
    // browser for "".
    virtual void OpenUrl(const std::string& url, const std::string& browser_bundle_id) = 0;
    virtual void OpenSecuritySettings() = 0;
};

}  // namespace Kestrin::ClientInstaller
