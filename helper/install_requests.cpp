#include "install_requests.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "foundation/filesystem.h"
#include "foundation/plist.h"
#include "foundation/process.h"
#include "ownership.h"

namespace Kestrin::ClientInstallerHelper {

namespace fs = boost::filesystem;
using Utilities::Path::PathCombine;
namespace Directory = Utilities::Directory;
namespace File = Utilities::File;

const std::string kApplicationSupportPath = "/Library/Application Support/tovi";

namespace {

const std::string kApplicationsPath = "/Applications";
const std::string kLaunchDaemonsPath = "/Library/LaunchDaemons";
const std::string kLaunchAgentsPath = "/Library/LaunchAgents";
const std::string kExtensionsPath = "/Library/Extensions";
const std::string kLaunchctlPath = "/bin/launchctl";
const std::string kKextloadPath = "/sbin/kextload";

const std::vector<std::string> kDatabaseNames = {"cdd", "fdd", "wcdd", "wfdd", "ydd", "vkdb", "st"};
const std::vector<std::string> kApplicationNames = {"Tovi.app", "ToviUninstaller.app"};
const std::vector<std::string> kProgramNames = {"tovi_s", "tovi_u"};
const std::vector<std::string> kDaemonNames = {"com.tovi.s.plist", "com.tovi.u.plist"};
const std::string kAgentName = "com.tovi.a.plist";
const std::string kKextName = "IOKitVKAv.kext";
const std::string kLoginItemPath = "Contents/Library/LoginItems/helper.app";

constexpr unsigned int kApplicationSupportMode = 01725;
constexpr unsigned int kDatabaseMode = 0620;
constexpr unsigned int kSettingsMode = 0624;
constexpr unsigned int kBundleRootMode = 0705;
constexpr unsigned int kTreeDirectoryMode = 0725;
constexpr unsigned int kBundleFileMode = 0624;
constexpr unsigned int kBundleExecutableMode = 0625;
constexpr unsigned int kEngineFileMode = 0660;
constexpr unsigned int kProgramMode = 0770;
constexpr unsigned int kLibraryMode = 0400;
constexpr unsigned int kDaemonMode = 0400;
constexpr unsigned int kPublicReadMode = 0644;

// A staged item counts when it exists and is not a symbolic link.
bool StagedItemExists(const std::string& path) {
    boost::system::error_code error;
    auto status = fs::symlink_status(path, error);
    return !error && fs::exists(status) && !fs::is_symlink(status);
}

// The system folders the product installs into are always there on the product's platform;
// a bare Linux root lacks them.
void EnsureSystemDirectory(const std::string& path) {
    Directory::RecursiveCreateDirectory(path);
}

// Removes `destination`, moves the staged item there and hands it to root with `mode`.
void ReplaceWithStagedItem(const std::string& source, const std::string& destination,
                           unsigned int mode) {
    File::RemoveFile(destination);
    File::MoveFile(source, destination);
    Ownership::GiveToRoot(destination);
    Ownership::SetMode(destination, mode);
}

// Deletes `destination`, moves the staged directory there and hands the whole tree to root.
void ReplaceWithStagedTree(const std::string& source, const std::string& destination,
                           const Ownership::TreeModes& entry_modes) {
    if (Directory::DirectoryExists(destination)) {
        Directory::DeleteDirectory(destination);
    }
    File::MoveFile(source, destination);
    Ownership::GiveToRoot(destination);
    Ownership::SetMode(destination, kBundleRootMode);
    Ownership::GiveEntriesToRoot(destination, entry_modes);
}

// Mode 0625 for the main executable of the application at `bundle`/`application`. The name
// comes from the user's Info.plist, so it is resolved inside the bundle without links or "..".
void SetExecutableMode(const std::string& bundle, const std::string& application) {
    auto name = Utilities::Bundle::GetAppExecutablePath(PathCombine(bundle, application));
    if (!name.empty()) {
        Ownership::SetModeBelow(bundle, PathCombine(application, "Contents/MacOS", name),
                                kBundleExecutableMode);
    }
}

void InstallApplication(const std::string& staging_dir, const std::string& application) {
    auto source = PathCombine(staging_dir, application);
    if (!Directory::IsDirectory(source)) {
        return;
    }
    auto bundle = PathCombine(kApplicationSupportPath, application);
    ReplaceWithStagedTree(source, bundle, {kTreeDirectoryMode, kBundleFileMode, true});
    SetExecutableMode(bundle, "");
    if (Directory::DirectoryExists(PathCombine(bundle, kLoginItemPath))) {
        SetExecutableMode(bundle, kLoginItemPath);
    }
    // An existing entry stays as it is: it already points at the bundle.
    EnsureSystemDirectory(kApplicationsPath);
    boost::system::error_code ignored;
    fs::create_symlink(bundle, PathCombine(kApplicationsPath, application), ignored);
}

void InstallEngine(const std::string& staging_dir) {
    auto source = PathCombine(staging_dir, "vkd");
    auto engine = PathCombine(kApplicationSupportPath, "vkd");
    if (Directory::IsDirectory(source)) {
        ReplaceWithStagedTree(source, engine, {kTreeDirectoryMode, kEngineFileMode, true});
    }
    auto core = PathCombine(engine, "vkcore.so");
    File::RemoveFile(core);
    boost::system::error_code ignored;
    fs::create_hard_link(PathCombine(engine, "vkcore.so.macosx-x86_64"), core, ignored);
}

void InstallEngineLibraries(const std::string& staging_dir) {
    auto libraries = PathCombine(kApplicationSupportPath, "dylibs");
    if (Directory::DirectoryExists(libraries)) {
        Directory::DeleteDirectory(libraries);
    }
    auto source = PathCombine(staging_dir, "scannerlibs");
    boost::system::error_code error;
    if (fs::is_symlink(fs::symlink_status(source, error))) {
        throw fs::filesystem_error(
            "rename", source, libraries,
            boost::system::error_code(ELOOP, boost::system::system_category()));
    }
    File::MoveFile(source, libraries);
    // Root's too, like every other folder of the product: the user must not be able to swap
    // the libraries the engine loads.
    Ownership::GiveToRoot(libraries);
    Ownership::SetMode(libraries, kBundleRootMode);
    Ownership::GiveEntriesToRoot(libraries, {kLibraryMode, kLibraryMode, false});
}

}  // namespace

void InstallFiles(const std::string& staging_dir) {
    Directory::RecursiveCreateDirectory(kApplicationSupportPath);
    Ownership::GiveToRoot(kApplicationSupportPath);
    Ownership::SetMode(kApplicationSupportPath, kApplicationSupportMode);

    for (const auto& name : kDatabaseNames) {
        auto source = PathCombine(staging_dir, name);
        if (StagedItemExists(source)) {
            ReplaceWithStagedItem(source, PathCombine(kApplicationSupportPath, name),
                                  kDatabaseMode);
        }
    }
    Ownership::SetMode(PathCombine(kApplicationSupportPath, "st"), kSettingsMode);

    for (const auto& application : kApplicationNames) {
        InstallApplication(staging_dir, application);
    }
    InstallEngine(staging_dir);

    for (const auto& name : kProgramNames) {
        auto source = PathCombine(staging_dir, name);
        if (StagedItemExists(source)) {
            ReplaceWithStagedItem(source, PathCombine(kApplicationSupportPath, name), kProgramMode);
        }
    }
    InstallEngineLibraries(staging_dir);
}

void InstallDaemons(const std::string& staging_dir) {
    for (const auto& name : kDaemonNames) {
        auto source = PathCombine(staging_dir, name);
        if (!StagedItemExists(source)) {
            continue;
        }
        EnsureSystemDirectory(kLaunchDaemonsPath);
        auto destination = PathCombine(kLaunchDaemonsPath, name);
        ReplaceWithStagedItem(source, destination, kDaemonMode);
        Utilities::Process::CreateProcess(kLaunchctlPath, "", {"load", destination});
    }
}

void InstallKext(const std::string& staging_dir) {
    try {
        auto source = PathCombine(staging_dir, kKextName);
        auto destination = PathCombine(kExtensionsPath, kKextName);
        // An extension that is already there is neither replaced nor loaded again.
        if (!Directory::IsDirectory(source) || Directory::DirectoryExists(destination)) {
            return;
        }
        EnsureSystemDirectory(kExtensionsPath);
        File::MoveFile(source, destination);
        Ownership::GiveToRoot(destination);
        Ownership::GiveEntriesToRoot(destination, {});
        Ownership::SetModeBelow(destination, "Contents/Info.plist", kPublicReadMode);
        Utilities::Process::CreateProcess(kKextloadPath, "", {destination});
    } catch (const std::exception&) {
        // The extension is optional for the install; a failure here ends only this request.
    }
}

void InstallAppAgent(const std::string& staging_dir) {
    auto source = PathCombine(staging_dir, kAgentName);
    if (StagedItemExists(source)) {
        EnsureSystemDirectory(kLaunchAgentsPath);
        ReplaceWithStagedItem(source, PathCombine(kLaunchAgentsPath, kAgentName), kPublicReadMode);
    }
}

}  // namespace Kestrin::ClientInstallerHelper
