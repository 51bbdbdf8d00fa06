#include "installer_app/download_origin.h"

#include <algorithm>
#include <map>

#include "foundation/logging.h"
#include "web/url_text.h"

namespace Kestrin::ClientInstaller {

namespace {

bool IsSeparator(char c) {
    return c == '?' || c == '&' || c == '#';
}

// The regular expression's "." matches anything but a line end.
bool IsLineEnd(char c) {
    return c == '\n' || c == '\r';
}

// The parameters that "[?&#](.+?)(=([^&#]*)|&|#|$)" finds, applied repeatedly from left to
// right: name = group 1, value = group 3 (empty when absent), a later name overwriting an earlier
// one. Matched by hand: the library's backtracking matcher recurses once per character, and an
// address from a download can be long enough to overflow the stack.
std::map<std::string, std::string> Parameters(const std::string& address) {
    std::map<std::string, std::string> parameters;
    size_t start = 0;
    while (start < address.size()) {
        if (!IsSeparator(address[start])) {
            ++start;
            continue;
        }
        // The shortest name of at least one character that a terminator follows.
        bool matched = false;
        for (size_t end = start + 2; end <= address.size() && !IsLineEnd(address[end - 1]); ++end) {
            std::string name = address.substr(start + 1, end - start - 1);
            if (end == address.size()) {
                parameters[name] = "";
                start = end;
            } else if (address[end] == '=') {
                const size_t value_end = address.find_first_of("&#", end + 1);
                const size_t stop = value_end == std::string::npos ? address.size() : value_end;
                parameters[name] = address.substr(end + 1, stop - end - 1);
                start = stop;
            } else if (address[end] == '&' || address[end] == '#') {
                parameters[name] = "";
                start = end + 1;
            } else {
                continue;
            }
            matched = true;
            break;
        }
        if (!matched) {
            ++start;
        }
    }
    return parameters;
}

int32_t BrowserNumber(const std::string& code) {
    if (code == "GC") return 1;
    if (code == "SF") return 2;
    if (code == "FF") return 3;
    return 0;
}

}  // namespace

DownloadOrigin ParseDownloadAddresses(const std::vector<std::string>& addresses) {
    DownloadOrigin origin;
    for (const auto& address : addresses) {
        auto parameters = Parameters(address);
        auto id = parameters.find("id");
        if (id == parameters.end()) {
            continue;
        }
        Logging::log("App downloaded from url: ", Web::UrlForDisplay(address));
        origin.download_url = address;
        origin.suggested_device_id = id->second;
        auto browser = parameters.find("br");
        if (browser == parameters.end()) {
            continue;
        }
        origin.download_browser_code = browser->second;
        std::transform(origin.download_browser_code.begin(), origin.download_browser_code.end(),
                       origin.download_browser_code.begin(), [](unsigned char c) {
                           return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
                                                       : static_cast<char>(c);
                       });
        origin.download_browser = BrowserNumber(origin.download_browser_code);
        break;
    }
    return origin;
}

}  // namespace Kestrin::ClientInstaller
