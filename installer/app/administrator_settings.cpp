#include "installer_app/administrator_settings.h"

#include <cstring>
#include <map>

namespace Kestrin::ClientInstaller {

const std::string kAdministratorSettingsPath = "/etc/tovi/installer.conf";

namespace {

// File key to its option; the flags' options take no value.
const std::map<std::string, std::string> kValueOptions = {
    {"proxy", "--proxy"}, {"mirror", "--mirror"}, {"events", "--events"}};
const std::map<std::string, std::pair<std::string, std::string>> kFlagOptions = {
    {"allow_downgrade", {"--allow-downgrade", "true"}},
    {"start_after_install", {"--no-start", "false"}}};

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string CheckedAddress(const std::string& key, const std::string& value, bool socks) {
    const bool http = StartsWith(value, "http://") || StartsWith(value, "https://");
    const bool proxy_scheme =
        socks && (StartsWith(value, "socks4://") || StartsWith(value, "socks4a://") ||
                  StartsWith(value, "socks5://") || StartsWith(value, "socks5h://"));
    const auto host = value.find("://") + 3;
    if ((!http && !proxy_scheme) || value.size() <= host ||
        value.find_first_of(" \t\r\n") != std::string::npos) {
        throw AdministratorSettingsError(key + " must be an http:// or https:// address" +
                                         (socks ? " (or socks5://)" : ""));
    }
    return value;
}

bool CheckedFlag(const std::string& key, const std::string& value) {
    if (value != "true" && value != "false") {
        throw AdministratorSettingsError(key + " is \"" + value + "\", neither true nor false");
    }
    return value == "true";
}

void Apply(AdministratorSettings& settings, const std::string& key, const std::string& value) {
    if (key == "proxy") {
        settings.proxy = value.empty() ? "" : CheckedAddress(key, value, true);
    } else if (key == "mirror") {
        settings.mirror = value.empty() ? "" : CheckedAddress(key, value, false);
        while (!settings.mirror.empty() && settings.mirror.back() == '/') {
            settings.mirror.pop_back();
        }
    } else if (key == "events") {
        settings.events = value.empty() || value == AdministratorSettings::kNoEvents
                              ? value
                              : CheckedAddress(key, value, false);
    } else if (key == "allow_downgrade") {
        settings.allow_downgrade = CheckedFlag(key, value);
    } else if (key == "start_after_install") {
        settings.start_after_install = CheckedFlag(key, value);
    } else {
        throw AdministratorSettingsError("unknown setting \"" + key + "\"");
    }
}

}  // namespace

InstallerOptions ParseInstallerOptions(int argc, const char* const* argv) {
    InstallerOptions options;
    const std::map<std::string, bool*> switches = {{"--unattended", &options.unattended},
                                                   {"--json", &options.json},
                                                   {"--status", &options.status},
                                                   {"--help", &options.help},
                                                   {"--automation", &options.automation}};
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (const auto found = switches.find(argument); found != switches.end()) {
            *found->second = true;
            continue;
        }
        bool known = false;
        for (const auto& [key, option] : kFlagOptions) {
            if (argument == option.first) {
                options.settings.emplace_back(key, option.second);
                known = true;
            }
        }
        for (const auto& [key, option] : kValueOptions) {
            if (argument == option) {
                if (index + 1 >= argc) {
                    throw AdministratorSettingsError(option + " needs a value");
                }
                options.settings.emplace_back(key, argv[++index]);
                known = true;
            } else if (StartsWith(argument, option + "=")) {
                options.settings.emplace_back(key, argument.substr(option.size() + 1));
                known = true;
            }
        }
        (void)known;  // other arguments are ignored, as they always were
    }
    return options;
}

AdministratorSettings ResolveAdministratorSettings(const Utilities::SettingsFile& file,
                                                   const InstallerOptions& options) {
    AdministratorSettings settings;
    for (const auto& [key, value] : file.Values()) {
        try {
            Apply(settings, key, value);
        } catch (const AdministratorSettingsError& error) {
            throw AdministratorSettingsError(kAdministratorSettingsPath + ": " + error.what());
        }
    }
    for (const auto& [key, value] : options.settings) {
        Apply(settings, key, value);
    }
    return settings;
}

std::string ApiBase(const AdministratorSettings& settings, const std::string& api_host) {
    return settings.mirror.empty() ? "https://" + api_host : settings.mirror;
}

std::string MirroredUrl(const AdministratorSettings& settings, const std::string& url) {
    if (settings.mirror.empty()) {
        return url;
    }
    const auto scheme = url.find("://");
    const auto path = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
    if (path == std::string::npos) {
        return settings.mirror + "/";
    }
    return settings.mirror + url.substr(path, url.find_first_of("?#", path) - path);
}

}  // namespace Kestrin::ClientInstaller
