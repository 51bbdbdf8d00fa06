#pragma once

#include <string>
#include <vector>

// Names that the product's programs must agree on. Each translation unit has
// its own copy, built before main runs.
namespace Kestrin::Shared {

const std::string kHelperName = "com.tovi.i.h";
// Equal to the name above but a constant of its own, so a change to one does not carry over to the
// other. It has no ".plist" suffix; code that needs a file name must add it.
const std::string kHelperPlistName = "com.tovi.i.h";
const std::string kUninstallHelperName = "com.tovi.u.h";
// Follows the same pattern as the pair above: same value as its name constant, no suffix.
const std::string kUninstallHelperPlistName = "com.tovi.u.h";

// These five are absolute paths directly under "/var", where creating an entry takes root's
// rights. Both ends of a connection must use the same constant, since some values differ by only a
// letter or two, such as "/var/kviucss" and "/var/kvucss".
const std::string kScannerToClientCommandConnectionString = "/var/kvzsccl";
const std::string kUpdaterToClientCommandConnectionString = "/var/kvzupcl";
const std::string kUpdaterToScannerCommandConnectionString = "/var/kvzupsc";
const std::string kInstallerToHelperCommandConnectionString = "/var/kviucss";
const std::string kUninstallerToHelperCommandConnectionString = "/var/kvucss";

// The InstallHelper's own log, root's alone, and the folder its rotated files go to. The
// Installer's is "/tmp/tovi_i.log", rotated into "tovi_logs" in its working folder.
const std::string kHelperLogFile = "/Library/Logs/tovi/tovi_h.log";
// A sibling of the log file in the same folder, written without a trailing slash, so a file name
// joined to it needs a separator.
const std::string kHelperLogCollection = "/Library/Logs/tovi/tovi_logs";

// Its prefix differs from that of the service names above, so it cannot be built from them.
const std::string kKextBundleId = "com.velkor.iokit.av";
// Chrome derives an extension's identifier from its public key, so this value must change if the
// extension is ever packed with another key.
const std::string kChromeExtensionId = "gkpbcdfhmejolaniohcbpemdkagnhfgc";
// A whole file name with spaces and suffix, unlike the identifiers around it; it needs quoting in
// a shell command.
const std::string kSafariExtensionFileName = "Tovi Web Protection.safariextz";
// The product's Firefox extension, as a profile's "extensions" folder holds it once installed.
const std::string kFirefoxExtensionId = "web-protection@tovi.example";

// Empty files the Installer leaves in its staging folder for the helper: the administrator's
// choices for the run. The helper honours the downgrade only from an Installer running as root
// (a user's file proves nothing), and starts nothing when told not to.
const std::string kStagedAllowDowngrade = ".allow_downgrade";
const std::string kStagedNoStart = ".no_start";

// Keys and values of the vendor's JSON documents and of the settings store.
constexpr const char* kClientUpdateDownloadUrl = "downloadUrl";
// These keys are plain pointers: comparing two with == compares addresses, so one side must be a
// std::string or string_view. Case counts as well, as in "fileHash".
constexpr const char* kClientUpdateDownloadHash = "fileHash";
// The text is "block", not the "blacklist" the constant's name suggests, whereas the whitelist key
// below matches its name.
constexpr const char* kDefinitionBlacklistMeta = "block";
constexpr const char* kDefinitionBlacklistReportMeta = "report";
constexpr const char* kDefinitionWhitelistMeta = "whitelist";
constexpr const char* kDefinitionPrehashMeta = "prehash";
constexpr const char* kSuggestedDeviceIdKey = "sdeid";
constexpr const char* kSessionIdKey = "sid";

// The operating system's protected locations.
const std::vector<std::string> kSIP_Directories = {
    "/Applications/App Store.app",
    "/Applications/Automator.app",
    "/Applications/Calculator.app",
    "/Applications/Calendar.app",
    "/Applications/Chess.app",
    "/Applications/Contacts.app",
    "/Applications/Dashboard.app",
    "/Applications/Dictionary.app",
    "/Applications/DVD Player.app",
    "/Applications/FaceTime.app",
    "/Applications/Font Book.app",
    "/Applications/Game Center.app",
    "/Applications/Image Capture.app",
    "/Applications/Launchpad.app",
    "/Applications/Mail.app",
    "/Applications/Maps.app",
    "/Applications/Messages.app",
    "/Applications/Mission Control.app",
    "/Applications/Notes.app",
    "/Applications/Photo Booth.app",
    "/Applications/Photos.app",
    "/Applications/Preview.app",
    "/Applications/QuickTime Player.app",
    "/Applications/Reminders.app",
    "/Applications/Safari.app",
    "/Applications/Siri.app",
    "/Applications/Stickies.app",
    "/Applications/System Preferences.app",
    "/Applications/TextEdit.app",
    "/Applications/Time Machine.app",
    "/Applications/Utilities/Activity Monitor.app",
    "/Applications/Utilities/AirPort Utility.app",
    "/Applications/Utilities/Audio MIDI Setup.app",
    "/Applications/Utilities/Bluetooth File Exchange.app",
    "/Applications/Utilities/Boot Camp Assistant.app",
    "/Applications/Utilities/ColorSync Utility.app",
    "/Applications/Utilities/Console.app",
    "/Applications/Utilities/Digital Color Meter.app",
    "/Applications/Utilities/Disk Utility.app",
    "/Applications/Utilities/Feedback Assistant.app",
    "/Applications/Utilities/Grab.app",
    "/Applications/Utilities/Grapher.app",
    "/Applications/Utilities/Keychain Access.app",
    "/Applications/Utilities/Migration Assistant.app",
    "/Applications/Utilities/Script Editor.app",
    "/Applications/Utilities/System Information.app",
    "/Applications/Utilities/Terminal.app",
    "/Applications/Utilities/VoiceOver Utility.app",
    "/Applications/iBooks.app",
    "/Applications/iTunes.app",
    "/Library/Application Support/com.apple.TCC",
    "/Library/CoreAnalytics",
    "/Library/Filesystems/NetFSPlugins/Staged",
    "/Library/Filesystems/NetFSPlugins/Valid",
    "/Library/Frameworks/iTunesLibrary.framework",
    "/Library/GPUBundles",
    "/Library/MessageTracer",
    "/Library/Preferences/SystemConfiguration/com.apple.Boot.plist",
    "/Library/StagedExtensions",
    "/System",
    "/bin",
    "/private/var/db/Accessibility",
    "/private/var/db/ConfigurationProfiles/Settings",
    "/private/var/db/SystemPolicyConfiguration",
    "/private/var/db/com.apple.xpc.roleaccountd.staging",
    "/private/var/db/datadetectors",
    "/private/var/db/dyld",
    "/private/var/db/timezone",
    "/private/var/install",
    "/sbin",
    "/usr/bin",
    "/usr/include",
    "/usr/lib",
    "/usr/libexec",
    "/usr/sbin",
    "/usr/share",
    "/usr/standalone"};

}  // namespace Kestrin::Shared
