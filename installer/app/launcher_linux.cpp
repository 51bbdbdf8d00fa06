#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "foundation/filesystem.h"
#include "foundation/plist.h"
#include "foundation/process.h"
#include "foundation/strings.h"
#include "launcher.h"

namespace Kestrin::ClientInstaller::Launcher {

namespace {

constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

struct Browser {
    std::vector<std::string> programs;  // the first one found is started
    bool takes_option_end = false;      // understands "--" before the address
};

Browser BrowserFor(const std::string& bundle_id) {
    if (bundle_id == "com.google.Chrome") {
        return {{"google-chrome", "xdg-open"}, true};
    }
    if (bundle_id == "org.chromium.Chromium") {
        return {{"chromium", "xdg-open"}, true};
    }
    if (bundle_id == "org.mozilla.firefox") {
        return {{"firefox", "firefox-esr", "xdg-open"}, false};
    }
    return {{"xdg-open"}, false};
}

bool IsExecutableFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The program as the user's own search path finds it.
std::optional<std::string> FindProgram(const std::string& name) {
    const char* search_path = std::getenv("PATH");
    for (const auto& folder :
         Utilities::String::Split(search_path != nullptr ? search_path : kDefaultSearchPath, ":")) {
        if (folder.empty() || folder[0] != '/') {
            continue;
        }
        auto candidate = Utilities::Path::PathCombine(folder, name);
        if (IsExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Only a well-formed web address goes to a browser: nothing that a launcher could take for an
// option, a local file or another handler's scheme.
bool IsWebAddress(const std::string& url) {
    return (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")) &&
           Utilities::String::ConvertStdStringToCFUrl(url).has_value();
}

}  // namespace

void OpenUrl(const std::string& url, const std::string& browser_bundle_id) {
    if (!IsWebAddress(url)) {
        return;
    }
    try {
        const auto browser = BrowserFor(browser_bundle_id);
        for (const auto& name : browser.programs) {
            if (auto program = FindProgram(name)) {
                std::vector<std::string> arguments;
                if (browser.takes_option_end && name != "xdg-open") {
                    arguments.push_back("--");
                }
                arguments.push_back(url);
                Utilities::Process::StartDetached(*program, arguments);
                return;
            }
        }
    } catch (const std::exception&) {
    }
}

void OpenApplication(const std::string& bundle_path) {
    const auto name = Utilities::Bundle::GetAppExecutablePath(bundle_path);
    if (name.empty()) {
        return;
    }
    try {
        Utilities::Process::StartDetached(
            Utilities::Path::PathCombine(bundle_path, "Contents/MacOS", name), {});
    } catch (const std::exception&) {
    }
}

// Linux has no settings page where a user approves a kernel module, so there is nothing to
// open.
void OpenSecuritySettings() {}

}  // namespace Kestrin::ClientInstaller::Launcher
