#pragma once

#include <string>

namespace Kestrin::ClientInstaller::Launcher {

// Opens the address in the browser with that bundle identifier ("com.google.Chrome",
// "com.apple.Safari", "org.mozilla.firefox"), or in the default browser for any other; returns
// at once.
void OpenUrl(const std::string& url, const std::string& browser_bundle_id);

// Starts the application bundle's main executable as the current user; returns at once.
void OpenApplication(const std::string& bundle_path);

// Opens the system's security settings; returns at once.
void OpenSecuritySettings();

}  // namespace Kestrin::ClientInstaller::Launcher
