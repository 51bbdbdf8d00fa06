#pragma once

#include <string>

namespace Kestrin::ClientInstaller::Launcher {

// Opens the address in the browser with that bundle identifier ("com.google.Chrome",
// "org.chromium.Chromium", "com.apple.Safari", "org.mozilla.firefox"), or in the default browser
// for any other or when that browser is not installed; returns at once. Only http and https
// addresses are opened; anything else is ignored. Never throws.
void OpenUrl(const std::string& url, const std::string& browser_bundle_id);

// Starts the application bundle's main executable as the current user; returns at once. Never
// throws.
void OpenApplication(const std::string& bundle_path);

// Opens the system's security settings; returns at once. Linux has no page where the user
// approves a kernel extension, so this does nothing there.
void OpenSecuritySettings();

}  // namespace Kestrin::ClientInstaller::Launcher
