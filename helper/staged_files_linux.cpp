#include "staged_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <random>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "copy_workers.h"
#include "foundation/code_signature.h"
#include "foundation/filesystem.h"
#include "foundation/signing_identity.h"
#include "foundation/tree_walk.h"

namespace Kestrin::ClientInstallerHelper::StagedFiles {

namespace {

using Descriptor = std::shared_ptr<int>;
using Utilities::Directory::EntryNames;
using Utilities::File::AdoptFileDescriptor;
using Utilities::TreeWalk::OpenBeneath;
using Utilities::TreeWalk::OpenEntry;
using Utilities::TreeWalk::OpenFolder;
using Utilities::TreeWalk::RemoveTree;
namespace TreeWalk = Utilities::TreeWalk;

const std::string kStagingParent = "/tmp/";

[[noreturn]] void Refuse(const std::string& what) {
    throw RequestRefused(what);
}

// The error thrown is no RequestRefused, so unless it is caught on the way, OnMessageProcessed
// logs a failure and ends the helper.
[[noreturn]] void Raise(const char* operation, const std::string& path, int error) {
    throw boost::filesystem::filesystem_error(
        operation, path, boost::system::error_code(error, boost::system::system_category()));
}

struct stat Status(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        Raise("stat", "", errno);
    }
    return status;
}

// A staged file may have only one link, and every staged entry must be the user's.
void CheckStaged(const struct stat& status, const std::string& path, uint32_t uid) {
    if (status.st_uid != uid) {
        Refuse(path + " does not belong to the requesting user");
    }
    // A second link means the file can also be reached under a name elsewhere. Folders are exempt,
    // because their link count commonly exceeds one through their own "." and subfolders.
    if (S_ISREG(status.st_mode) && status.st_nlink != 1) {
        Refuse(path + " has more than one link");
    }
}

// The staged entry as the user must have left it: a regular file with one link or a folder,
// owned by the user. Returns its descriptor and status.
std::pair<Descriptor, struct stat> OpenStaged(int folder, const std::string& name,
                                              const std::string& path, uint32_t uid) {
    auto entry = OpenEntry(folder, name);
    if (!entry) {
        if (errno == ELOOP) {
            Refuse(path + " is a symbolic link");
        }
        Refuse(path + " cannot be opened");
    }
    // The status comes from the open descriptor and not from the name, so a swap of the entry
    // after this point does not affect what is checked and copied.
    const auto status = Status(*entry);
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        Refuse(path + " is not a regular file or folder");
    }
    CheckStaged(status, path, uid);
    return {entry, status};
}

void CopyFile(int source, int copy, const struct stat& status, const std::string& path,
              CopyBudget& budget) {
    CopyBytes(source, copy, path, budget, nullptr);
    // The times are set after the last write, which would otherwise move the modification time.
    // The mode comes last and replaces the 0600 the copy was created with.
    const timespec times[2] = {status.st_atim, status.st_mtim};
    ::futimens(copy, times);
    ::fchmod(copy, status.st_mode & kSafeModeMask);
}

// O_EXCL makes an existing name an error, so a copy never writes into something already there.
// Mode 0600 keeps the content to root until CopyFile or a worker is done.
Descriptor CreateFile(int folder, const std::string& name, const std::string& path) {
    auto copy = AdoptFileDescriptor(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) {
        Raise("open", path, errno);
    }
    return copy;
}

Descriptor CreateFolder(int folder, const std::string& name, const std::string& path) {
    if (::mkdirat(folder, name.c_str(), 0700) != 0) {
        Raise("create_directory", path, errno);
    }
    // mkdirat returns no descriptor, so the new folder is opened in a second step; its mode stays
    // 0700 while it is being filled.
    auto copy = OpenFolder(folder, name);
    if (!copy) {
        Raise("open", path, errno);
    }
    return copy;
}

// Root's copy of a staged folder's tree, made as the walk visits it: each folder before its
// entries (given its mode after them), each file at once, or by `workers` for a sealed item,
// whose entries are then listed.
class TreeCopier : public TreeWalk::Visitor {
  public:
    TreeCopier(Descriptor copy, std::string staged, uint32_t uid, CopyBudget& budget,
               CopyWorkers* workers)
        : staged_(std::move(staged)), uid_(uid), budget_(budget), workers_(workers) {
        // The bottom of the stack is the copy of the item itself, so entries directly below it
        // find their parent in back() like deeper ones.
        copies_.push_back(std::move(copy));
    }

    void Visit(const TreeWalk::Entry& entry) override {
        const std::string path = staged_ + "/" + entry.path;
        // Checked before the decrement, because the count is unsigned and would wrap at zero. With
        // one entry left, this entry passes and the next is refused.
        if (budget_.entries == 0) {
            Refuse(path + ": too many entries");
        }
        --budget_.entries;
        CheckStaged(entry.status, path, uid_);
        // "a/b.txt" gives "b.txt". Without a slash rfind returns npos, and npos + 1 wraps to 0,
        // which keeps the whole name.
        const std::string name = entry.path.substr(entry.path.rfind('/') + 1);
        Utilities::Seal::Entry listed;
        listed.path = entry.path;
        if (!entry.folder()) {
            auto copy = CreateFile(*copies_.back(), name, path);
            if (workers_ != nullptr) {
                // The list entry travels with the file and comes back through Finish in
                // CopySealedItem; only folders are listed by this class.
                workers_->Add(entry.descriptor, std::move(copy), entry.status, path, std::move(listed));
            } else {
                CopyFile(*entry.descriptor, *copy, entry.status, path, budget_);
            }
            return;
        }
        copies_.push_back(CreateFolder(*copies_.back(), name, path));
        if (workers_ != nullptr) {
            listed.folder = true;
            folders.push_back(std::move(listed));
        }
    }

    void Leave(const TreeWalk::Entry& folder) override {
        ::fchmod(*copies_.back(), folder.status.st_mode & kSafeModeMask);
        // Makes the parent folder's copy the back() again. This relies on the walk pairing each
        // folder's Visit with a Leave after its entries.
        copies_.pop_back();
    }

    std::vector<Utilities::Seal::Entry> folders;

  private:
    const std::string staged_;
    const uint32_t uid_;
    CopyBudget& budget_;
    CopyWorkers* const workers_;
    std::vector<Descriptor> copies_;  // the copy of each folder the walk is in
};

// Copies the staged item `name` (a file, or a folder with its tree) into `to_folder` as `target`;
// with `workers`, the files below a folder are copied and hashed by them and the folders listed.
std::vector<Utilities::Seal::Entry> CopyItem(int from_folder, const std::string& name,
                                             int to_folder, const std::string& target,
                                             const std::string& path, uint32_t uid,
                                             CopyBudget& budget, CopyWorkers* workers) {
    // The item itself counts too: a folder holding three files uses four entries, one here and
    // three in TreeCopier::Visit.
    if (budget.entries == 0) {
        Refuse(path + ": too many entries");
    }
    --budget.entries;
    auto [source, status] = OpenStaged(from_folder, name, path, uid);
    if (S_ISREG(status.st_mode)) {
        // A single file is copied at once, with or without `workers`, and gives an empty list.
        CopyFile(*source, *CreateFile(to_folder, target, path), status, path, budget);
        return {};
    }
    const auto copy = CreateFolder(to_folder, target, path);
    TreeCopier copier(copy, path, uid, budget, workers);
    try {
        // A walk error is turned into a refusal, so a bad staged tree costs this request and not
        // the helper.
        TreeWalk::Walk(*source, copier);
    } catch (const TreeWalk::WalkError& error) {
        Refuse(path + "/" + error.what());
    }
    ::fchmod(*copy, status.st_mode & kSafeModeMask);
    // The explicit move is needed: `folders` is a member of a local object, so a plain return
    // would copy the list.
    return std::move(copier.folders);
}

void ChangeModes(int folder, const TreeModes& modes, int depth) {
    for (const auto& name : EntryNames(folder)) {
        const auto entry = OpenEntry(folder, name);
        // An entry that cannot be opened keeps its mode, and the remaining ones are still handled.
        if (!entry) {
            continue;
        }
        const auto status = Status(*entry);
        const bool is_folder = S_ISDIR(status.st_mode);
        // An empty optional leaves the mode alone, while a mode of 0 counts as set and is applied.
        if (const auto mode = is_folder ? modes.directory : modes.file) {
            ::fchmod(*entry, *mode);
        }
        if (is_folder && modes.recursive && depth < TreeWalk::kMaxDepth) {
            ChangeModes(*entry, modes, depth + 1);
        }
    }
}

std::string RandomName() {
    std::random_device random;
    // The text fits: 14 characters of prefix, two numbers of 8 hexadecimal digits and the final
    // zero make 31 of 32 bytes.
    char name[32];
    std::snprintf(name, sizeof(name), ".tovi-install-%08x%08x", random(), random());
    return name;
}

void RenameOrRaise(int from, const std::string& name, int to, const std::string& target,
                   unsigned int flags) {
    if (::renameat2(from, name.c_str(), to, target.c_str(), flags) != 0) {
        Raise("rename", target, errno);
    }
}

}  // namespace

Folder::Folder(std::shared_ptr<int> descriptor, std::string path)
    : descriptor_(std::move(descriptor)), path_(std::move(path)) {}

Folder OpenStagingFolder(const std::string& path, uint32_t uid) {
    // "/tmp/abc" gives "abc". A path that does not start with "/tmp/" gives an empty name, which
    // the next test refuses.
    const std::string name =
        path.rfind(kStagingParent, 0) == 0 ? path.substr(kStagingParent.size()) : std::string();
    // The slash test refuses "/tmp/a/b" and also "/tmp/abc/". An embedded zero byte is refused
    // because system calls would stop reading the name there and open a different one from that
    // checked.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        Refuse("the staging folder " + path + " is not a folder directly in /tmp");
    }
    // Another owner of /tmp could replace its entries at will, so its owner is checked first and
    // the staging folder is then opened through this same descriptor.
    const auto parent = OpenFolder(AT_FDCWD, "/tmp");
    if (!parent || Status(*parent).st_uid != 0) {
        Refuse("/tmp is not root's");
    }
    const auto staging = OpenFolder(*parent, name);
    if (!staging) {
        Refuse("the staging folder " + path + " is missing or not a folder");
    }
    const auto status = Status(*staging);
    if (status.st_uid != uid) {
        Refuse("the staging folder " + path + " does not belong to the requesting user");
    }
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Refuse("the staging folder " + path + " may be written by others");
    }
    return Folder(staging, path);
}

Folder OpenSystemFolder(const std::string& path, bool shared_last) {
    // Only an untrusted level becomes a refusal; other errors, such as a level that cannot be
    // created, pass through unchanged.
    try {
        return Folder(Utilities::Directory::OpenRootFolder(path, shared_last), path);
    } catch (const Utilities::Directory::UntrustedFolder& untrusted) {
        Refuse(untrusted.what());
    }
}

Kind StagedKind(const Folder& staging, const std::string& name, uint32_t uid) {
    struct stat status {};
    if (::fstatat(staging.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return Kind::kMissing;
    }
    // A link got past the lookup above because it exists, and is refused here. The kind returned
    // is that of the opened entry, in case the name changed in between.
    const auto [entry, checked] =
        OpenStaged(staging.descriptor(), name, staging.path() + "/" + name, uid);
    return S_ISDIR(checked.st_mode) ? Kind::kFolder : Kind::kFile;
}

CopyBudget BudgetFor(const Folder& destination) {
    struct statvfs status {};
    if (::fstatvfs(destination.descriptor(), &status) != 0) {
        Raise("statvfs", destination.path(), errno);
    }
    // f_bavail counts the blocks ordinary users may still take, in units of f_frsize: 1000 blocks
    // of 4096 bytes allow 4096000 bytes. The cast keeps the product in 64 bits.
    return {static_cast<uint64_t>(status.f_bavail) * status.f_frsize, TreeWalk::kMaxEntries};
}

Scratch::Scratch(const Folder& parent)
    : parent_(AdoptFileDescriptor(::fcntl(parent.descriptor(), F_DUPFD_CLOEXEC, 0))),
      folder_(nullptr, "") {
    // Only a name already in use is worth another try, at most 16 in all. If duplicating the
    // parent's descriptor failed, the loop is skipped and Raise reports that error.
    for (int attempt = 0; parent_ && attempt < 16; ++attempt) {
        name_ = RandomName();
        if (::mkdirat(*parent_, name_.c_str(), 0700) == 0) {
            folder_ = Folder(OpenFolder(*parent_, name_), parent.path() + "/" + name_);
            if (folder_.descriptor() >= 0) {
                return;
            }
        }
        if (errno != EEXIST) {
            break;
        }
    }
    Raise("create_directory", parent.path() + "/" + name_, errno);
}

Scratch::~Scratch() {
    // The object holds its own duplicate of the parent's descriptor, so this works even after the
    // Folder it was built from is gone. A published item has left the folder by then, and an old
    // folder exchanged for it goes here.
    RemoveTree(*parent_, name_, std::nullopt);
}

std::string Scratch::Path(const std::string& name) const {
    return folder_.path() + "/" + name;
}

void CopyStagedItem(const Folder& staging, const std::string& name, uint32_t uid,
                    const Scratch& scratch, const std::string& target, CopyBudget& budget) {
    CopyItem(staging.descriptor(), name, scratch.folder().descriptor(), target,
             staging.path() + "/" + name, uid, budget, nullptr);
}

Utilities::Seal::Manifest CopySealedItem(const Folder& staging, const std::string& name,
                                         uint32_t uid, const Scratch& scratch,
                                         const std::string& target, CopyBudget& budget) {
    // A missing item is refused here as well, before any worker exists.
    if (StagedKind(staging, name, uid) != Kind::kFolder) {
        Refuse(name + " is not a folder");
    }
    Utilities::Seal::Manifest record;
    record.item = name;
    CopyWorkers workers(budget);
    record.entries = CopyItem(staging.descriptor(), name, scratch.folder().descriptor(), target,
                              staging.path() + "/" + name, uid, budget, &workers);
    // The walk only hands the files over, so the copy is not to be used before Finish has returned
    // their entries.
    for (auto& entry : workers.Finish()) {
        record.entries.push_back(std::move(entry));
    }
    // Folders come from the walk and files from the workers; sorting gives the joined list an
    // order independent of how the copying was shared out.
    record.Sort();
    return record;
}

Utilities::Seal::Manifest ReadSeal(const Folder& root, const std::string& relative) {
    const auto seal = OpenBeneath(root.descriptor(), relative);
    if (!seal) {
        Refuse("no seal");
    }
    // A seal that fails its check is a fault of the request, so the error becomes a refusal and
    // the helper goes on serving.
    try {
        return Utilities::Seal::ReadSeal(*seal, Utilities::File::kExpectedTeamId);
    } catch (const Utilities::Seal::SealError& error) {
        Refuse(error.what());
    }
}

void RemoveStagedItem(const Folder& staging, const std::string& name) {
    struct stat status {};
    if (::fstat(staging.descriptor(), &status) == 0) {
        // The filter is the staging folder's own owner, so entries of other users are left where
        // they are.
        RemoveTree(staging.descriptor(), name, status.st_uid);
    }
}

void SetMode(const Folder& root, const std::string& relative, unsigned int mode) {
    if (const auto entry = OpenBeneath(root.descriptor(), relative)) {
        ::fchmod(*entry, mode);
    }
}

void SetEntryModes(const Folder& root, const std::string& relative, const TreeModes& modes) {
    if (const auto folder = OpenBeneath(root.descriptor(), relative, true)) {
        // Only what lies below the folder changes; the folder named by `relative` keeps its mode.
        ChangeModes(*folder, modes, 0);
    }
}

bool IsSignedByTheTeam(const Folder& root, const std::string& relative) {
    const auto file = OpenBeneath(root.descriptor(), relative);
    // The signature is judged on the open file and not on a path that is looked up again. A file
    // that cannot be opened counts as unsigned.
    return file && Utilities::File::IsSignedByTeam(*file, Utilities::File::kExpectedTeamId,
                                                   Utilities::File::SignatureKind::kProgram);
}

bool Exists(const Folder& folder, const std::string& relative) {
    return OpenBeneath(folder.descriptor(), relative) != nullptr;
}

bool IsRegularFile(const Folder& root, const std::string& relative) {
    const auto file = OpenBeneath(root.descriptor(), relative);
    return file && S_ISREG(Status(*file).st_mode);
}

bool IsFolder(const Folder& folder, const std::string& name) {
    struct stat status {};
    // The flags are 0, so a link to a folder counts as one, unlike in the other lookups here.
    return ::fstatat(folder.descriptor(), name.c_str(), &status, 0) == 0 && S_ISDIR(status.st_mode);
}

void DeleteItem(const Folder& folder, const std::string& name) {
    RemoveTree(folder.descriptor(), name, std::nullopt);
}

void ReplaceWithHardLink(const Folder& root, const std::string& relative,
                         const std::string& existing, const std::string& link) {
    const auto folder = OpenBeneath(root.descriptor(), relative, true);
    if (!folder) {
        return;
    }
    struct stat status {};
    // linkat does not replace an existing name, so the old entry has to go first. A folder stays,
    // and the linkat below then fails without effect.
    if (::fstatat(*folder, link.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(status.st_mode)) {
        ::unlinkat(*folder, link.c_str(), 0);
    }
    (void)::linkat(*folder, existing.c_str(), *folder, link.c_str(), 0);
}

// symlinkat does not look at `target`, so the link can be made before its target exists.
void CreateSymbolicLink(const Folder& folder, const std::string& name, const std::string& target) {
    (void)::symlinkat(target.c_str(), folder.descriptor(), name.c_str());
}

void GiveToRoot(const Folder& folder, unsigned int mode) {
    (void)::fchown(folder.descriptor(), 0, 0);
    (void)::fchmod(folder.descriptor(), mode);
}

void Publish(const Scratch& scratch, const std::string& name, const Folder& destination,
             const std::string& target) {
    const int from = scratch.folder().descriptor();
    // The first try needs no look at the destination and settles the case where the name is free;
    // only EEXIST leads on to a replacement.
    if (::renameat2(from, name.c_str(), destination.descriptor(), target.c_str(),
                    RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EEXIST) {
        Raise("rename", destination.path() + "/" + target, errno);
    }
    struct stat ours {};
    struct stat theirs {};
    if (::fstatat(from, name.c_str(), &ours, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(destination.descriptor(), target.c_str(), &theirs, AT_SYMLINK_NOFOLLOW) != 0) {
        Raise("rename", destination.path() + "/" + target, errno);
    }
    // A folder over a file raises ENOTDIR and a file over a folder EISDIR. A link at the
    // destination counts as no folder, so a file replaces the link itself and not what it points
    // to.
    if (S_ISDIR(ours.st_mode) != S_ISDIR(theirs.st_mode)) {
        Raise("rename", destination.path() + "/" + target,
              S_ISDIR(theirs.st_mode) ? EISDIR : ENOTDIR);
    }
    // A folder cannot be renamed over a full one: the two change places instead, and the old
    // one leaves with the scratch folder.
    RenameOrRaise(from, name, destination.descriptor(), target,
                  S_ISDIR(ours.st_mode) ? RENAME_EXCHANGE : 0);
}

void PublishNew(const Scratch& scratch, const std::string& name, const Folder& destination,
                const std::string& target) {
    // With RENAME_NOREPLACE the kernel tests and renames in one step, so an item that appears at
    // the last moment is not overwritten.
    RenameOrRaise(scratch.folder().descriptor(), name, destination.descriptor(), target,
                  RENAME_NOREPLACE);
}

}  // namespace Kestrin::ClientInstallerHelper::StagedFiles
