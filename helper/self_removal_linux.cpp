#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/filesystem.h"
#include "foundation/process.h"
#include "install_requests.h"
#include "messaging/shared_names.h"
#include "self_removal.h"

namespace Kestrin::ClientInstallerHelper::SelfRemoval {

namespace {

using Utilities::Path::PathCombine;

const std::string kHelperToolsPath = "/Library/PrivilegedHelperTools";

std::optional<FileIdentity> IdentityOf(const std::string& path, bool follow) {
    struct stat status {};
    const int result = follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    if (result != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

// Removes `folder`/`name` only when it is the file `own`: taken aside first, so that what is
// judged is what is removed, and put back when it turns out to be a later helper's.
void RemoveOwn(const std::string& folder, const std::string& name,
               const std::optional<FileIdentity>& own) {
    if (!own || !IdentityOf(PathCombine(folder, name), false)) {
        return;
    }
    const auto directory = Utilities::Directory::OpenRootFolder(folder);
    const std::string aside = "." + name + ".leaving." + std::to_string(::getpid());
    if (::renameat(*directory, name.c_str(), *directory, aside.c_str()) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw std::system_error(errno, std::generic_category(), "rename " + name);
    }
    struct stat status {};
    const bool mine = ::fstatat(*directory, aside.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(status.st_mode) &&
                      FileIdentity{status.st_dev, status.st_ino} == *own;
    // A still later helper may have taken the name meanwhile; the one aside is older than it.
    if (!mine && ::renameat2(*directory, aside.c_str(), *directory, name.c_str(),
                             RENAME_NOREPLACE) == 0) {
        return;
    }
    if (::unlinkat(*directory, aside.c_str(), 0) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "unlink " + name);
    }
}

}  // namespace

OwnFiles RecordOwnFiles() {
    OwnFiles own;
    own.program = IdentityOf("/proc/self/exe", true);
    if (own.program &&
        own.program == IdentityOf(PathCombine(kHelperToolsPath, Shared::kHelperName), false)) {
        own.job = IdentityOf(PathCombine(kLaunchDaemonsPath, Shared::kHelperName + ".plist"), false);
    }
    return own;
}

void RemoveJob(const std::string& label) {
    Utilities::Process::CreateProcess(kLaunchctlPath, "", {"remove", label});
}

void RemoveFiles(const OwnFiles& own) {
    // The jobs as they are named, and earlier helpers' programs.
    for (const auto& path : {PathCombine(kLaunchDaemonsPath, Shared::kUninstallHelperName),
                             PathCombine(kLaunchDaemonsPath, Shared::kHelperName),
                             PathCombine(kHelperToolsPath, "com.kestrin.client.helper"),
                             PathCombine(kHelperToolsPath, Shared::kUninstallHelperName)}) {
        Utilities::File::RemoveFile(path);
    }
    RemoveOwn(kHelperToolsPath, Shared::kHelperName, own.program);
    RemoveOwn(kLaunchDaemonsPath, Shared::kHelperName + ".plist", own.job);
}

}  // namespace Kestrin::ClientInstallerHelper::SelfRemoval
