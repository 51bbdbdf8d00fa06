#include <filesystem>
#include <string>

#include "browser_extensions.h"
#include "foundation/filesystem.h"
#include "messaging/shared_names.h"

namespace Kestrin::ClientInstaller::BrowserExtensions {

namespace {

// A browser as it keeps its profiles in the user's home: each folder in `profiles` is a profile,
// and a profile that carries the extension has `extension` in it.
struct Browser {
    const char* key;
    const char* profiles;
    std::string extension;
};

const Browser kBrowsers[] = {
    {"chrome", "~/.config/google-chrome", "Extensions/" + Shared::kChromeExtensionId},
    {"chromium", "~/.config/chromium", "Extensions/" + Shared::kChromeExtensionId},
    {"firefox", "~/.mozilla/firefox", "extensions/" + Shared::kFirefoxExtensionId + ".xpi"},
};

}  // namespace

nlohmann::json Probe() {
    nlohmann::json answer = nlohmann::json::object();
    for (const auto& browser : kBrowsers) {
        try {
            const std::string profiles = Utilities::Path::ResolveUserPath(browser.profiles);
            if (!Utilities::Directory::DirectoryExists(profiles)) {
                continue;
            }
            bool found = false;
            for (const auto& profile : Utilities::Directory::GetEntriesInDirectory(profiles)) {
                if (Utilities::Directory::DirectoryExists(profile) &&
                    std::filesystem::exists(
                        Utilities::Path::PathCombine(profile, browser.extension))) {
                    found = true;
                    break;
                }
            }
            answer[browser.key] = found;
        } catch (const std::exception&) {
            // Left out when it cannot be told.
        }
    }
    return answer;
}

}  // namespace Kestrin::ClientInstaller::BrowserExtensions
