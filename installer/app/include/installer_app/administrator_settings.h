#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/settings_file.h"

// What the machine's administrator chose for the Installer: the root-owned settings file
// ("/etc/tovi/installer.conf") and the same settings as options, an option overriding the file.
// They route traffic and choose what happens after the installation; none turns a check off.
namespace Kestrin::ClientInstaller {

// "/etc/tovi/installer.conf"
extern const std::string kAdministratorSettingsPath;

// A setting with a value the Installer cannot use, an unknown key in the file, or an option
// without its value.
class AdministratorSettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct AdministratorSettings {
    // Every request goes through it ("http://host:port", credentials allowed: never shown).
    std::string proxy;
    // The base address of a folder `tovi-mirror` made ("" for the vendor's own API host):
    // the manifest, the package and the feeds come from there, checked as from the vendor.
    std::string mirror;
    // Where events are posted ("" for the vendor's event host); kNoEvents sends none.
    std::string events;
    // Ask root to install an older release; the helper honours it only from a root Installer.
    bool allow_downgrade = false;
    bool start_after_install = true;

    static constexpr const char* kNoEvents = "none";
};

// The Installer's own switches, apart from the settings.
struct InstallerOptions {
    bool unattended = false;
    bool json = false;
    bool status = false;
    bool help = false;
    bool automation = false;
    // Which settings the command line gave, to lay over the file's.
    std::vector<std::pair<std::string, std::string>> settings;
};

// Reads argv[1..]: "--proxy URL" or "--proxy=URL" and the like; unknown arguments are ignored.
// Raises AdministratorSettingsError for a settings option without its value.
InstallerOptions ParseInstallerOptions(int argc, const char* const* argv);

// The file's settings with the options' laid over them. Raises AdministratorSettingsError for
// an unknown key of the file, a flag that is neither "true" nor "false", or an address that is
// not http(s) (a proxy may also be socks).
AdministratorSettings ResolveAdministratorSettings(const Utilities::SettingsFile& file,
                                                   const InstallerOptions& options);

// The base address for the vendor's API: the mirror without a trailing "/", or
// "https://" + `api_host`.
std::string ApiBase(const AdministratorSettings& settings, const std::string& api_host);

// Where a mirror serves what the vendor named at `url`: the mirror's base and the URL's path,
// without its query or fragment (a static server keeps files by path). `url` unchanged without
// a mirror.
std::string MirroredUrl(const AdministratorSettings& settings, const std::string& url);

}  // namespace Kestrin::ClientInstaller
