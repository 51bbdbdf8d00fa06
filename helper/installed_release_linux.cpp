#include "installed_release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "foundation/release_reference.h"
#include "foundation/settings_file.h"
#include "staged_files.h"

namespace Kestrin::ClientInstallerHelper::InstalledRelease {

namespace Releases = Utilities::Releases;

const std::string kSettingsPath = "/etc/tovi/installer.conf";

namespace {

const std::string kRecordFolder = "/var/db/tovi";
const std::string kRecordName = "release";

}  // namespace

void WriteRecord(const Release& release) {
    const auto folder = Utilities::Directory::OpenRootFolder(kRecordFolder);
    std::random_device random;
    char name[32];
    std::snprintf(name, sizeof(name), ".release-%08x", random());
    const auto file = Utilities::File::AdoptFileDescriptor(
        ::openat(*folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        throw std::system_error(errno, std::generic_category(),
                                "create " + kRecordFolder + "/" + name);
    }
    const std::string text = "release " + release.Text() + "\n";
    const bool written =
        ::write(*file, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fchown(*file, 0, 0) == 0 && ::fchmod(*file, 0644) == 0 && ::fsync(*file) == 0 &&
        ::renameat(*folder, name, *folder, kRecordName.c_str()) == 0;
    if (!written) {
        const int error = errno;
        ::unlinkat(*folder, name, 0);
        throw std::system_error(error, std::generic_category(), "write " + Releases::kRecordPath);
    }
    ::fsync(*folder);
}

bool DowngradeAllowed(bool root_asks) {
    if (root_asks) {
        Logging::log("The Installer, running as root, allows an older release");
        return true;
    }
    try {
        return Utilities::SettingsFile::Read(kSettingsPath).Flag("allow_downgrade", false);
    } catch (const Utilities::SettingsError& refused) {
        Logging::log("Ignoring the administrator's settings: ", refused.what());
        return false;
    }
}

bool StartAllowed(bool asked_not_to) {
    if (asked_not_to) {
        return false;
    }
    try {
        return Utilities::SettingsFile::Read(kSettingsPath).Flag("start_after_install", true);
    } catch (const Utilities::SettingsError& refused) {
        Logging::log("Ignoring the administrator's settings: ", refused.what());
        return true;
    }
}

// The list must not be empty, since front() is read unconditionally; InstallFiles checks this
// before calling.
Release SameRelease(const std::vector<std::pair<std::string, Release>>& items) {
    for (const auto& [name, release] : items) {
        if (!(release == items.front().second)) {
            throw RequestRefused("items of two releases: " + items.front().first + " is of " +
                                 items.front().second.Text() + ", " + name + " of " +
                                 release.Text());
        }
    }
    return items.front().second;
}

void RequireForward(const Release& staged, bool root_asks) {
    const auto refusal = Releases::NotForward(staged, Releases::InstalledReference());
    if (!refusal) {
        return;
    }
    if (DowngradeAllowed(root_asks)) {
        Logging::log("Installing ", *refusal, ": the administrator allows it");
        return;
    }
    throw RequestRefused(*refusal);
}

}  // namespace Kestrin::ClientInstallerHelper::InstalledRelease
