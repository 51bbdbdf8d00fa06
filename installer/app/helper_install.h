#pragma once

#include <stdexcept>
#include <string>

// The root half of registering the privileged helper: what the registration step
// ("Contents/MacOS/RegisterHelper", run through the system's administrator prompt) does, and what
// an Installer already running as root does itself. The bundle belongs to the user, so every file
// in it is treated as hostile.
namespace Kestrin::ClientInstaller::HelperInstall {

inline constexpr const char* kEmbeddedHelperPath = "Contents/Library/LaunchServices/com.tovi.i.h";
inline constexpr const char* kRegistrationStepPath = "Contents/MacOS/RegisterHelper";
inline constexpr const char* kInstalledHelperPath = "/Library/PrivilegedHelperTools/com.tovi.i.h";
inline constexpr const char* kHelperJobPath = "/Library/LaunchDaemons/com.tovi.i.h.plist";

// Exit statuses of the registration step; none is one of the administrator prompt's own
// (126 dismissed, 127 refused).
inline constexpr int kRegistered = 0;
inline constexpr int kUsage = 64;
inline constexpr int kHelperRefused = 65;
inline constexpr int kStartFailed = 71;
inline constexpr int kInstallerGone = 69;
inline constexpr int kInstallFailed = 73;
inline constexpr int kNotRoot = 77;

// The embedded helper is missing, reached through a symbolic link, not a plain file, not signed
// by the expected team, or carries no launchd job of its own label.
class HelperRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// As root: copies the helper embedded in the bundle (an absolute path without links) into a
// fresh root-only file beside its destination, checks the copy's signature, gives it to root
// with mode 0544 and renames it into place, then writes the launchd job from the copy's
// "__launchd_plist" section. Raises HelperRefused, Directory::UntrustedFolder when a
// destination folder could be changed by others than root, or std::system_error naming the
// failed step; nothing is in place after a failure.
void InstallEmbeddedHelper(const std::string& bundle_path);

// Starts the installed helper as root, detached, in a clean environment, handing it the process
// handle of its Installer: the helper leaves when that process ends. Raises std::system_error
// when it cannot be started.
void StartInstalledHelper(int installer);

// The registration step's whole run: `RegisterHelper <bundle> <Installer's pid>`; returns its
// exit status. The step serves only the Installer that started it (through pkexec, which runs
// it in its own place): when its parent is not that process any more, because the Installer
// ended while the administrator decided, it installs and starts nothing (kInstallerGone).
int RunRegistrationStep(int argc, const char* const* argv);

}  // namespace Kestrin::ClientInstaller::HelperInstall
