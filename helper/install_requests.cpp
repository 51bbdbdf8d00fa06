#include "install_requests.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "foundation/plist.h"
#include "foundation/process.h"
#include "foundation/release_reference.h"
#include "foundation/seal.h"
#include "foundation/signing_identity.h"
#include "installed_release.h"
#include "messaging/shared_names.h"
#include "staged_files.h"

namespace Kestrin::ClientInstallerHelper {

using namespace StagedFiles;
using Utilities::Path::PathCombine;

const std::string kApplicationSupportPath = "/Library/Application Support/tovi";
const std::string kLaunchDaemonsPath = "/Library/LaunchDaemons";
const std::string kLaunchctlPath = "/bin/launchctl";

namespace {

const std::string kApplicationsPath = "/Applications";
const std::string kLaunchAgentsPath = "/Library/LaunchAgents";
const std::string kExtensionsPath = "/Library/Extensions";
const std::string kKextloadPath = "/sbin/kextload";
const std::string kKextunloadPath = "/sbin/kextunload";

const std::vector<std::string> kDatabaseNames = {"cdd", "fdd", "wcdd", "wfdd", "ydd", "vkdb", "st"};
const std::vector<std::string> kApplicationNames = {"Tovi.app", "ToviUninstaller.app"};
const std::vector<std::string> kProgramNames = {"tovi_s", "tovi_u"};
const std::vector<std::string> kDaemonNames = {"com.tovi.s.plist", "com.tovi.u.plist"};
const std::string kAgentName = "com.tovi.a.plist";
const std::string kKextName = "IOKitVKAv.kext";
const std::string kLoginItemPath = "Contents/Library/LoginItems/helper.app";
const std::string kEngineName = "vkd";
const std::string kEngineCoreName = "vkcore.so.macosx-x86_64";
const std::string kEngineCoreLinkName = "vkcore.so";
const std::string kStagedLibrariesName = "scannerlibs";
const std::string kLibrariesName = "dylibs";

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

// Copies the staged folder `name` into the scratch folder as `target` and checks root's copy
// against the item's seal, which must be the team's: nothing missing, nothing added, the same
// bytes, execute bits only where sealed. The seal lies inside a bundle, or beside a folder in
// the staging folder (then copied into the scratch folder too). Returns the seal's list; raises
// RequestRefused naming the item and the first difference.
Utilities::Seal::Manifest CopySealed(const Folder& staging, uint32_t uid, const Scratch& scratch,
                                     const std::string& name, const std::string& target,
                                     CopyBudget& budget) {
    auto copied = CopySealedItem(staging, name, uid, scratch, target, budget);
    const auto inner = Utilities::Seal::InnerSealPath(name);
    std::string seal = PathCombine(target, inner);
    if (inner.empty()) {
        seal = Utilities::Seal::SealPathFor(name);
        if (StagedKind(staging, seal, uid) != Kind::kFile) {
            throw RequestRefused(name + ": no seal");
        }
        CopyStagedItem(staging, seal, uid, scratch, seal, budget);
    } else {
        // The seal cannot list itself.
        auto& entries = copied.entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const auto& entry) { return entry.path == inner; }),
                      entries.end());
    }
    try {
        auto sealed = ReadSeal(scratch.folder(), seal);
        if (const auto difference = Utilities::Seal::FirstDifference(sealed, copied)) {
            throw RequestRefused(*difference);
        }
        return sealed;
    } catch (const RequestRefused& refusal) {
        throw RequestRefused(name + ": " + refusal.what());
    }
}

void RequireSigned(const Scratch& scratch, const std::string& relative) {
    if (!IsSignedByTheTeam(scratch.folder(), relative)) {
        throw RequestRefused(relative + " is not signed by the team");
    }
}

// The main executable of the copied bundle at `bundle` (relative to the scratch folder): given
// mode 0625 and checked for the team's signature. A bundle without one is not the vendor's.
void CheckMainExecutable(const Scratch& scratch, const std::string& bundle) {
    // The copy is root's, so its Info.plist can be read by path.
    const auto name = Utilities::Bundle::GetAppExecutablePath(scratch.Path(bundle));
    if (name.empty()) {
        throw RequestRefused(bundle + " names no main executable");
    }
    const auto executable = PathCombine(bundle, "Contents/MacOS", name);
    SetMode(scratch.folder(), executable, kBundleExecutableMode);
    RequireSigned(scratch, executable);
}

// What one install-files request found staged, copied into the scratch folder.
struct StagedProduct {
    std::vector<std::string> databases;
    std::vector<std::string> applications;
    bool engine = false;
    std::vector<std::string> programs;
    bool libraries = false;
    // Each sealed item with the release its seal names.
    std::vector<std::pair<std::string, InstalledRelease::Release>> releases;
};

StagedProduct CopyProduct(const Folder& staging, uint32_t uid, const Scratch& scratch,
                          CopyBudget& budget) {
    StagedProduct product;
    const auto copy = [&](const std::string& name, const std::string& target) {
        CopyStagedItem(staging, name, uid, scratch, target, budget);
    };
    const auto copy_sealed = [&](const std::string& name, const std::string& target) {
        product.releases.emplace_back(
            name, CopySealed(staging, uid, scratch, name, target, budget).release);
    };
    for (const auto& name : kDatabaseNames) {
        if (StagedKind(staging, name, uid) != Kind::kMissing) {
            copy(name, name);
            product.databases.push_back(name);
        }
    }
    for (const auto& application : kApplicationNames) {
        if (StagedKind(staging, application, uid) == Kind::kFolder) {
            copy_sealed(application, application);
            product.applications.push_back(application);
        }
    }
    if (StagedKind(staging, kEngineName, uid) == Kind::kFolder) {
        copy_sealed(kEngineName, kEngineName);
        product.engine = true;
    }
    for (const auto& name : kProgramNames) {
        if (StagedKind(staging, name, uid) != Kind::kMissing) {
            copy(name, name);
            product.programs.push_back(name);
        }
    }
    if (StagedKind(staging, kStagedLibrariesName, uid) != Kind::kMissing) {
        copy_sealed(kStagedLibrariesName, kLibrariesName);
        product.libraries = true;
    }
    return product;
}

// Owners are root's already: the copies were made by root.
void SetProductModes(const Scratch& scratch, const StagedProduct& product) {
    const auto& folder = scratch.folder();
    for (const auto& name : product.databases) {
        SetMode(folder, name, kDatabaseMode);
    }
    for (const auto& application : product.applications) {
        SetMode(folder, application, kBundleRootMode);
        SetEntryModes(folder, application, {kTreeDirectoryMode, kBundleFileMode, true});
    }
    if (product.engine) {
        SetMode(folder, kEngineName, kBundleRootMode);
        SetEntryModes(folder, kEngineName, {kTreeDirectoryMode, kEngineFileMode, true});
        ReplaceWithHardLink(folder, kEngineName, kEngineCoreName, kEngineCoreLinkName);
    }
    for (const auto& name : product.programs) {
        SetMode(folder, name, kProgramMode);
    }
    if (product.libraries) {
        SetMode(folder, kLibrariesName, kBundleRootMode);
        SetEntryModes(folder, kLibrariesName, {kLibraryMode, kLibraryMode, false});
    }
}

// The vendor's code only: the programs, each bundle's main executable (and its login item's),
// and the engine's core library.
void CheckProductSignatures(const Scratch& scratch, const StagedProduct& product) {
    for (const auto& name : product.programs) {
        RequireSigned(scratch, name);
    }
    for (const auto& application : product.applications) {
        CheckMainExecutable(scratch, application);
        if (IsFolder(scratch.folder(), PathCombine(application, kLoginItemPath))) {
            CheckMainExecutable(scratch, PathCombine(application, kLoginItemPath));
        }
    }
    const auto core = PathCombine(kEngineName, kEngineCoreName);
    if (product.engine && Exists(scratch.folder(), core)) {
        RequireSigned(scratch, core);
    }
}

// Keys a launchd job of the product may set: none that makes launchd run, open or load
// anything else as root.
const std::set<std::string> kJobKeys = {
    "Label",         "Program",     "ProgramArguments",   "RunAtLoad",
    "KeepAlive",     "ProcessType", "ThrottleInterval",   "Nice",
    "LowPriorityIO", "ExitTimeOut", "AbandonProcessGroup"};

// The copied job `name` (a property list) must be `label`'s and run a program that `allowed`
// accepts: a job names what launchd runs, so the user who stages it must not choose.
template <class Allowed>
void CheckLaunchdJob(const Scratch& scratch, const std::string& name, const std::string& label,
                     Allowed allowed) {
    // The copy is root's, so it can be read by path.
    std::ifstream file(scratch.Path(name), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    const Utilities::Plist::PlistReader job(
        Utilities::Plist::LoadPlist(bytes.data(), bytes.size()));
    const auto keys = job.Keys();
    if (keys.empty()) {
        throw RequestRefused(name + " is not a launchd job");
    }
    for (const auto& key : keys) {
        if (kJobKeys.count(key) == 0) {
            throw RequestRefused(name + " sets " + key);
        }
    }
    if (job.ReadKey("Label") != label) {
        throw RequestRefused(name + " is not the job " + label);
    }
    // "Program" is what runs; without it, the first of "ProgramArguments".
    auto program = job.ReadKey("Program");
    if (program.empty() && std::count(keys.begin(), keys.end(), "Program") != 0) {
        throw RequestRefused(name + " names its program oddly");
    }
    if (std::count(keys.begin(), keys.end(), "ProgramArguments") != 0) {
        const auto arguments = job.ReadStringArray("ProgramArguments");
        if (!arguments || arguments->empty()) {
            throw RequestRefused(name + " has no program");
        }
        if (program.empty()) {
            program = arguments->front();
        }
    }
    if (program.empty() || !allowed(program)) {
        throw RequestRefused(name + " runs " + (program.empty() ? "nothing" : program));
    }
}

// A path with no "." or ".." component and no repeated "/".
bool PlainPath(const std::string& path) {
    return path.find("//") == std::string::npos && path.find("/./") == std::string::npos &&
           path.find("/../") == std::string::npos &&
           path.substr(path.size() >= 3 ? path.size() - 3 : 0) != "/.." &&
           path.substr(path.size() >= 2 ? path.size() - 2 : 0) != "/.";
}

void PublishItem(const Scratch& scratch, const std::string& name, const Folder& destination,
                 const std::string& target, const Folder& staging, const std::string& staged) {
    Publish(scratch, name, destination, target);
    RemoveStagedItem(staging, staged);
}

// A folder and the seal beside it leave the staging folder together.
void PublishSealedFolder(const Scratch& scratch, const std::string& name, const Folder& destination,
                         const Folder& staging, const std::string& staged) {
    PublishItem(scratch, name, destination, name, staging, staged);
    RemoveStagedItem(staging, Utilities::Seal::SealPathFor(staged));
}

// The extension's Info.plist must name its executable in "Contents/MacOS", one the seal lists:
// that is what the loader loads.
void CheckKextExecutable(const Scratch& scratch) {
    const auto name = Utilities::Bundle::GetAppExecutablePath(scratch.Path(kKextName));
    if (!Utilities::Seal::SealableName(name) ||
        !IsRegularFile(scratch.folder(), PathCombine(kKextName, "Contents/MacOS", name))) {
        throw RequestRefused(kKextName + ": its Info.plist names no executable of its own");
    }
}

// The release the seal of the staged folder `name` names; nothing when it has no valid seal.
std::optional<InstalledRelease::Release> StagedRelease(const Folder& staging,
                                                       const std::string& name, uint32_t uid) {
    try {
        if (StagedKind(staging, name, uid) == Kind::kFolder) {
            return ReadSeal(staging, Utilities::Seal::SealPathFor(name)).release;
        }
    } catch (const RequestRefused&) {
    }
    return std::nullopt;
}

// An Installer running as root asked for an older release; a user's marker proves nothing.
bool RootAsksForDowngrade(const Folder& staging, uint32_t uid) {
    return uid == 0 && StagedKind(staging, Shared::kStagedAllowDowngrade, uid) == Kind::kFile;
}

// Not starting is no privilege: any Installer may ask it for its own installation.
bool StartAllowed(const Folder& staging, uint32_t uid) {
    return InstalledRelease::StartAllowed(StagedKind(staging, Shared::kStagedNoStart, uid) !=
                                          Kind::kMissing);
}

}  // namespace

void InstallFiles(const std::string& staging_dir, uint32_t uid) {
    const auto staging = OpenStagingFolder(staging_dir, uid);
    const auto support = OpenSystemFolder(kApplicationSupportPath);
    GiveToRoot(support, kApplicationSupportMode);

    Scratch scratch(support);
    auto budget = BudgetFor(support);
    const auto product = CopyProduct(staging, uid, scratch, budget);
    // One release, and only forward, before anything is published.
    std::optional<InstalledRelease::Release> release;
    if (!product.releases.empty()) {
        release = InstalledRelease::SameRelease(product.releases);
        InstalledRelease::RequireForward(*release, RootAsksForDowngrade(staging, uid));
    }
    SetProductModes(scratch, product);
    CheckProductSignatures(scratch, product);
    // Root only adds links there, so it need not be root's alone.
    const auto applications = OpenSystemFolder(kApplicationsPath, true);

    for (const auto& name : product.databases) {
        PublishItem(scratch, name, support, name, staging, name);
    }
    SetMode(support, "st", kSettingsMode);

    for (const auto& application : product.applications) {
        PublishItem(scratch, application, support, application, staging, application);
        // An existing entry stays as it is: it already points at the bundle.
        CreateSymbolicLink(applications, application,
                           PathCombine(kApplicationSupportPath, application));
    }
    if (product.engine) {
        PublishSealedFolder(scratch, kEngineName, support, staging, kEngineName);
    } else {
        ReplaceWithHardLink(support, kEngineName, kEngineCoreName, kEngineCoreLinkName);
    }
    for (const auto& name : product.programs) {
        PublishItem(scratch, name, support, name, staging, name);
    }
    if (!product.libraries) {
        // As the move of a missing folder would: the old libraries are gone, and the request
        // fails here.
        DeleteItem(support, kLibrariesName);
        throw boost::filesystem::filesystem_error(
            "rename", PathCombine(staging_dir, kStagedLibrariesName),
            PathCombine(kApplicationSupportPath, kLibrariesName),
            boost::system::error_code(ENOENT, boost::system::system_category()));
    }
    PublishSealedFolder(scratch, kLibrariesName, support, staging, kStagedLibrariesName);
    if (release) {
        InstalledRelease::WriteRecord(*release);
    }
}

void InstallDaemons(const std::string& staging_dir, uint32_t uid) {
    const auto staging = OpenStagingFolder(staging_dir, uid);
    std::vector<std::string> staged;
    for (const auto& name : kDaemonNames) {
        if (StagedKind(staging, name, uid) != Kind::kMissing) {
            staged.push_back(name);
        }
    }
    if (staged.empty()) {
        return;
    }
    // Both are copied before either is published or loaded.
    const auto daemons = OpenSystemFolder(kLaunchDaemonsPath);
    Scratch scratch(daemons);
    auto budget = BudgetFor(daemons);
    for (const auto& name : staged) {
        CopyStagedItem(staging, name, uid, scratch, name, budget);
        SetMode(scratch.folder(), name, kDaemonMode);
        // "com.tovi.s.plist" is the job "com.tovi.s" and runs the installed "tovi_s".
        const auto label = name.substr(0, name.size() - std::string(".plist").size());
        const auto program = PathCombine(kApplicationSupportPath, "tovi_" + label.substr(9));
        CheckLaunchdJob(scratch, name, label,
                        [&](const std::string& path) { return path == program; });
    }
    const bool start = StartAllowed(staging, uid);
    for (const auto& name : staged) {
        // A job of the release being replaced still runs its old program: it stops first.
        if (start && IsRegularFile(daemons, name)) {
            try {
                Utilities::Process::RunProcess(kLaunchctlPath,
                                               {"unload", PathCombine(kLaunchDaemonsPath, name)});
            } catch (const std::system_error&) {
            }
        }
        PublishItem(scratch, name, daemons, name, staging, name);
        if (start) {
            Utilities::Process::CreateProcess(kLaunchctlPath, "",
                                              {"load", PathCombine(kLaunchDaemonsPath, name)});
        }
    }
    if (!start) {
        Logging::log("Daemons installed, not loaded: the administrator asked to start nothing");
    }
}

void InstallKext(const std::string& staging_dir, uint32_t uid) {
    try {
        const auto staging = OpenStagingFolder(staging_dir, uid);
        if (StagedKind(staging, kKextName, uid) != Kind::kFolder) {
            return;
        }
        const auto extensions = OpenSystemFolder(kExtensionsPath);
        Scratch scratch(extensions);
        auto budget = BudgetFor(extensions);
        // Root's, with the staged modes stripped of group and other write and set-id bits.
        const auto release =
            CopySealed(staging, uid, scratch, kKextName, kKextName, budget).release;
        // One release per run: the items install-files left (it refused them) name the same.
        for (const auto& name :
             {kApplicationNames[0], kApplicationNames[1], kEngineName, kStagedLibrariesName}) {
            const auto other = StagedRelease(staging, name, uid);
            if (other && !(*other == release)) {
                throw RequestRefused("items of two releases: " + kKextName + " is of " +
                                     release.Text() + ", " + name + " of " + other->Text());
            }
        }
        // The release the files request of this run installed, or else only forward.
        if (const auto recorded = Utilities::Releases::ReadRecord()) {
            if (!(*recorded == release)) {
                throw RequestRefused(kKextName + " is of release " + release.Text() +
                                     ", the product installed of " + recorded->Text());
            }
        } else {
            InstalledRelease::RequireForward(release, RootAsksForDowngrade(staging, uid));
        }
        CheckKextExecutable(scratch);
        SetMode(scratch.folder(), PathCombine(kKextName, "Contents/Info.plist"), kPublicReadMode);

        // One that is there already, of this release and exactly as sealed, is neither replaced
        // nor loaded again; one of another release, or that no longer matches its seal, is.
        const bool installed = IsFolder(extensions, kKextName);
        if (installed) {
            Utilities::Seal::Manifest sealed;
            const auto difference = Utilities::Seal::CheckSealedItem(
                extensions.descriptor(), kKextName, Utilities::File::kExpectedTeamId, &sealed);
            if (!difference && sealed.release == release) {
                // Taken all the same, so that only a refused item stays in the staging folder.
                RemoveStagedItem(staging, kKextName);
                return;
            }
            if (difference) {
                Logging::log("Installed ", kKextName, " does not match its seal (", *difference,
                             "): replacing it");
            } else {
                Logging::log("Installed ", kKextName, " is of release ", sealed.release.Text(),
                             ", the staged one of ", release.Text(), ": replacing it");
            }
            // The loaded one goes first; where none is loaded, this fails harmlessly.
            try {
                Utilities::Process::RunProcess(kKextunloadPath,
                                               {PathCombine(kExtensionsPath, kKextName)});
            } catch (const std::system_error&) {
            }
            Publish(scratch, kKextName, extensions, kKextName);
        } else {
            PublishNew(scratch, kKextName, extensions, kKextName);
        }
        RemoveStagedItem(staging, kKextName);
        if (!StartAllowed(staging, uid)) {
            Logging::log(kKextName,
                         " installed, not loaded: the administrator asked to start nothing");
            return;
        }
        Utilities::Process::CreateProcess(kKextloadPath, "",
                                          {PathCombine(kExtensionsPath, kKextName)});
    } catch (const RequestRefused&) {
        throw;
    } catch (const std::exception&) {
        // The extension is optional for the install; a failure here ends only this request.
    }
}

void InstallAppAgent(const std::string& staging_dir, uint32_t uid) {
    const auto staging = OpenStagingFolder(staging_dir, uid);
    if (StagedKind(staging, kAgentName, uid) == Kind::kMissing) {
        return;
    }
    const auto agents = OpenSystemFolder(kLaunchAgentsPath);
    Scratch scratch(agents);
    auto budget = BudgetFor(agents);
    CopyStagedItem(staging, kAgentName, uid, scratch, kAgentName, budget);
    SetMode(scratch.folder(), kAgentName, kPublicReadMode);
    // The agent runs, for every user who logs in, what the installed application holds.
    CheckLaunchdJob(scratch, kAgentName, "com.tovi.a", [](const std::string& path) {
        const std::string linked = PathCombine(kApplicationsPath, "Tovi.app") + "/";
        const std::string bundle = PathCombine(kApplicationSupportPath, "Tovi.app") + "/";
        return PlainPath(path) && (path.rfind(linked, 0) == 0 || path.rfind(bundle, 0) == 0);
    });
    PublishItem(scratch, kAgentName, agents, kAgentName, staging, kAgentName);
}

}  // namespace Kestrin::ClientInstallerHelper
