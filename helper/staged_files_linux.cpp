#include "staged_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "foundation/code_signature.h"
#include "foundation/filesystem.h"
#include "foundation/hashing.h"
#include "foundation/signing_identity.h"
#include "foundation/strings.h"

namespace Kestrin::ClientInstallerHelper::StagedFiles {

namespace {

using Descriptor = std::shared_ptr<int>;
using Utilities::Directory::EntryNames;
using Utilities::File::AdoptFileDescriptor;

const std::string kStagingParent = "/tmp/";
// The most an item's modes keep: no write for group or others, no set-id or sticky bits.
constexpr mode_t kSafeModeMask = 0755;
// Deeper trees and more entries than any product has are refused rather than walked.
constexpr int kMaxDepth = 64;
constexpr uint64_t kMaxEntries = 200000;
constexpr size_t kCopyChunk = 8 << 20;
// Bytes that are hashed on their way pass through a buffer that stays in the processor's cache.
constexpr size_t kHashedCopyChunk = 256 << 10;

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void Refuse(const std::string& what) {
    throw RequestRefused(what);
}

[[noreturn]] void Raise(const char* operation, const std::string& path, int error) {
    throw boost::filesystem::filesystem_error(
        operation, path, boost::system::error_code(error, boost::system::system_category()));
}

Descriptor OpenAt(int folder, const std::string& name, int flags) {
    return AdoptFileDescriptor(::openat(folder, name.c_str(), flags));
}

struct stat Status(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        Raise("stat", "", errno);
    }
    return status;
}

// The components of a path; nothing for a path with "." or ".." or without any component.
std::optional<std::vector<std::string>> Components(const std::string& relative) {
    std::vector<std::string> components;
    for (auto& piece : Utilities::String::Split(relative, "/")) {
        if (piece == "." || piece == "..") {
            return std::nullopt;
        }
        if (!piece.empty()) {
            components.push_back(std::move(piece));
        }
    }
    if (components.empty()) {
        return std::nullopt;
    }
    return components;
}

// The entry `relative` below `root`, opened with `flags` one component at a time without
// following a link; nothing when any of it is missing or a link.
Descriptor OpenBeneath(int root, const std::string& relative, int flags) {
    const auto components = Components(relative).value_or(std::vector<std::string>());
    if (components.empty()) {
        return {};
    }
    Descriptor current = AdoptFileDescriptor(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; current && i < components.size(); ++i) {
        current =
            OpenAt(*current, components[i], i + 1 == components.size() ? flags : kFolderFlags);
    }
    return current;
}

// Removes `name` in `folder` with everything below it, never following a link; with `owner`,
// only entries of that user are removed. Failures are ignored.
void RemoveTree(int folder, const std::string& name, std::optional<uint32_t> owner, int depth = 0) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        (owner && status.st_uid != *owner)) {
        return;
    }
    if (S_ISDIR(status.st_mode) && depth < kMaxDepth) {
        if (const auto child = OpenAt(folder, name, kFolderFlags)) {
            try {
                for (const auto& entry : EntryNames(*child)) {
                    RemoveTree(*child, entry, owner, depth + 1);
                }
            } catch (const std::exception&) {
                return;
            }
        }
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        return;
    }
    ::unlinkat(folder, name.c_str(), 0);
}

// Copies the rest of `from` to `to`. With `digest`, every byte passes through this process and
// is hashed on its way; otherwise the kernel copies where it can.
uint64_t CopyBytes(int from, int to, const std::string& path, CopyBudget& budget,
                   Utilities::Hashing::Sha256* digest) {
    const uint64_t start = budget.bytes;
    bool in_kernel = digest == nullptr;
    // Kept for the thread's next file: a product has thousands of small files.
    thread_local std::vector<char> buffer(1 << 20);
    while (true) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, budget.bytes + 1));
        ssize_t count = -1;
        if (in_kernel) {
            count = ::copy_file_range(from, nullptr, to, nullptr, wanted, 0);
            if (count < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                in_kernel = false;
                continue;
            }
        } else {
            count = ::read(from, buffer.data(),
                           std::min<size_t>(wanted, digest ? kHashedCopyChunk : buffer.size()));
            if (count > 0 && digest != nullptr) {
                digest->Update(buffer.data(), static_cast<size_t>(count));
            }
            for (ssize_t written = 0; count > 0 && written < count;) {
                const ssize_t step =
                    ::write(to, buffer.data() + written, static_cast<size_t>(count - written));
                if (step < 0 && errno != EINTR) {
                    Raise("write", path, errno);
                }
                written += std::max<ssize_t>(step, 0);
            }
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            Raise("copy", path, errno);
        }
        if (count == 0) {
            return start - budget.bytes;
        }
        if (static_cast<uint64_t>(count) > budget.bytes) {
            Refuse(path + ": more than the destination can take");
        }
        budget.bytes -= static_cast<uint64_t>(count);
    }
}

// The staged entry as the user must have left it: a regular file with one link or a folder,
// owned by the user. Returns its descriptor and status.
std::pair<Descriptor, struct stat> OpenStaged(int folder, const std::string& name,
                                              const std::string& path, uint32_t uid) {
    auto entry = OpenAt(folder, name, kReadFlags);
    if (!entry) {
        if (errno == ELOOP) {
            Refuse(path + " is a symbolic link");
        }
        Refuse(path + " cannot be opened");
    }
    const auto status = Status(*entry);
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        Refuse(path + " is not a regular file or folder");
    }
    if (status.st_uid != uid) {
        Refuse(path + " does not belong to the requesting user");
    }
    if (S_ISREG(status.st_mode) && status.st_nlink != 1) {
        Refuse(path + " has more than one link");
    }
    return {entry, status};
}

// The files of a sealed item are hashed as they pass through this process, which costs about as
// much as copying them; a few threads copy and hash files side by side while the walk opens the
// next ones. The first failure stops the rest and is raised by Finish.
class HashingCopier {
  public:
    explicit HashingCopier(CopyBudget& budget) : budget_(budget), bytes_left_(budget.bytes) {
        const unsigned int workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        for (unsigned int i = 0; i < workers; ++i) {
            workers_.emplace_back([this] { Work(); });
        }
    }

    ~HashingCopier() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& worker : workers_) {
            worker.join();
        }
    }

    HashingCopier(const HashingCopier&) = delete;
    HashingCopier& operator=(const HashingCopier&) = delete;

    // Queues the copy of `source` into `copy`, recorded as `entry` (its path set); waits while
    // many files are open already. Raises a failure that has happened meanwhile.
    void Add(Descriptor source, Descriptor copy, const struct stat& status, std::string path,
             Utilities::Seal::Entry entry) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failure_ || queue_.size() < kMaxQueuedFiles; });
        RaiseFailure();
        tasks_.push_back({std::move(source), std::move(copy), status, std::move(path),
                          std::move(entry)});
        queue_.push_back(&tasks_.back());
        changed_.notify_all();
    }

    // Waits for every queued file and returns the entries they make; raises the first failure.
    std::vector<Utilities::Seal::Entry> Finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failure_ || (queue_.empty() && busy_ == 0); });
        RaiseFailure();
        budget_.bytes = bytes_left_;
        std::vector<Utilities::Seal::Entry> entries;
        entries.reserve(tasks_.size());
        for (auto& task : tasks_) {
            entries.push_back(std::move(task.entry));
        }
        return entries;
    }

  private:
    // Open descriptors waiting for a worker; the walk waits beyond this.
    static constexpr size_t kMaxQueuedFiles = 64;

    struct Task {
        Descriptor source;
        Descriptor copy;
        struct stat status;
        std::string path;
        Utilities::Seal::Entry entry;
    };

    void RaiseFailure() {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

    void Work() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_ || failure_) {
                return;
            }
            Task* task = queue_.front();
            queue_.pop_front();
            ++busy_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                Copy(*task);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            --busy_;
            if (failure && !failure_) {
                failure_ = failure;
            }
            changed_.notify_all();
        }
    }

    void Copy(Task& task) {
        Utilities::Hashing::Sha256 digest;
        CopyBudget budget{bytes_left_.load(), 0};
        const uint64_t copied = CopyBytes(*task.source, *task.copy, task.path, budget, &digest);
        for (uint64_t left = bytes_left_.load();;) {
            if (copied > left) {
                Refuse(task.path + ": more than the destination can take");
            }
            if (bytes_left_.compare_exchange_weak(left, left - copied)) {
                break;
            }
        }
        const timespec times[2] = {task.status.st_atim, task.status.st_mtim};
        ::futimens(*task.copy, times);
        ::fchmod(*task.copy, task.status.st_mode & kSafeModeMask);
        // The size is what was copied: the user may have changed the file meanwhile.
        task.entry.size = copied;
        task.entry.executable = (task.status.st_mode & 0111) != 0;
        task.entry.sha256 = Utilities::String::ToHex(digest.Final());
        task.source.reset();
        task.copy.reset();
    }

    CopyBudget& budget_;
    std::atomic<uint64_t> bytes_left_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Task> tasks_;  // stable: the queue points into it
    std::deque<Task*> queue_;
    size_t busy_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> workers_;
};

// A sealed item's copy as it is made: its folders, and its files with the copier.
struct SealedCopy {
    std::vector<Utilities::Seal::Entry> folders;
    HashingCopier& files;
};

// With `sealed`, the files below the item are copied and hashed by its copier and every entry is
// listed; `relative` is the entry's path below the item.
void CopyEntry(int from_folder, const std::string& name, int to_folder, const std::string& target,
               const std::string& path, uint32_t uid, CopyBudget& budget, int depth,
               SealedCopy* sealed, const std::string& relative) {
    if (budget.entries == 0) {
        Refuse(path + ": too many entries");
    }
    --budget.entries;
    auto [source, status] = OpenStaged(from_folder, name, path, uid);
    if (S_ISREG(status.st_mode)) {
        auto copy = AdoptFileDescriptor(::openat(
            to_folder, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy) {
            Raise("open", path, errno);
        }
        if (sealed != nullptr && depth > 0) {
            Utilities::Seal::Entry entry;
            entry.path = relative;
            sealed->files.Add(std::move(source), std::move(copy), status, path, std::move(entry));
            return;
        }
        CopyBytes(*source, *copy, path, budget, nullptr);
        const timespec times[2] = {status.st_atim, status.st_mtim};
        ::futimens(*copy, times);
        ::fchmod(*copy, status.st_mode & kSafeModeMask);
        return;
    }
    if (depth >= kMaxDepth) {
        Refuse(path + ": folders nested too deep");
    }
    if (::mkdirat(to_folder, target.c_str(), 0700) != 0) {
        Raise("create_directory", path, errno);
    }
    const auto copy = OpenAt(to_folder, target, kFolderFlags);
    if (!copy) {
        Raise("open", path, errno);
    }
    if (sealed != nullptr && depth > 0) {
        Utilities::Seal::Entry entry;
        entry.path = relative;
        entry.folder = true;
        sealed->folders.push_back(std::move(entry));
    }
    for (const auto& child : EntryNames(*source)) {
        CopyEntry(*source, child, *copy, child, path + "/" + child, uid, budget, depth + 1, sealed,
                  depth == 0 ? child : relative + "/" + child);
    }
    ::fchmod(*copy, status.st_mode & kSafeModeMask);
}

void ChangeModes(int folder, const TreeModes& modes, int depth) {
    for (const auto& name : EntryNames(folder)) {
        const auto entry = OpenAt(folder, name, kReadFlags);
        if (!entry) {
            continue;
        }
        const auto status = Status(*entry);
        const bool is_folder = S_ISDIR(status.st_mode);
        if (const auto mode = is_folder ? modes.directory : modes.file) {
            ::fchmod(*entry, *mode);
        }
        if (is_folder && modes.recursive && depth < kMaxDepth) {
            ChangeModes(*entry, modes, depth + 1);
        }
    }
}

std::string RandomName() {
    std::random_device random;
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
    const std::string name =
        path.rfind(kStagingParent, 0) == 0 ? path.substr(kStagingParent.size()) : std::string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        Refuse("the staging folder " + path + " is not a folder directly in /tmp");
    }
    const auto parent = AdoptFileDescriptor(::open("/tmp", kFolderFlags));
    if (!parent || Status(*parent).st_uid != 0) {
        Refuse("/tmp is not root's");
    }
    const auto staging = OpenAt(*parent, name, kFolderFlags | O_NOCTTY);
    if (!staging) {
        Refuse("the staging folder " + path + " is missing or not a folder");
    }
    const auto status = Status(*staging);
    if (status.st_uid != uid) {
        Refuse("the staging folder " + path + " does not belong to the requesting user");
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Refuse("the staging folder " + path + " may be written by others");
    }
    return Folder(staging, path);
}

Folder OpenSystemFolder(const std::string& path, bool shared_last) {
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
    const auto [entry, checked] =
        OpenStaged(staging.descriptor(), name, staging.path() + "/" + name, uid);
    return S_ISDIR(checked.st_mode) ? Kind::kFolder : Kind::kFile;
}

CopyBudget BudgetFor(const Folder& destination) {
    struct statvfs status {};
    if (::fstatvfs(destination.descriptor(), &status) != 0) {
        Raise("statvfs", destination.path(), errno);
    }
    return {static_cast<uint64_t>(status.f_bavail) * status.f_frsize, kMaxEntries};
}

Scratch::Scratch(const Folder& parent)
    : parent_(AdoptFileDescriptor(::fcntl(parent.descriptor(), F_DUPFD_CLOEXEC, 0))),
      folder_(nullptr, "") {
    for (int attempt = 0; parent_ && attempt < 16; ++attempt) {
        name_ = RandomName();
        if (::mkdirat(*parent_, name_.c_str(), 0700) == 0) {
            folder_ = Folder(OpenAt(*parent_, name_, kFolderFlags), parent.path() + "/" + name_);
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
    RemoveTree(*parent_, name_, std::nullopt);
}

std::string Scratch::Path(const std::string& name) const {
    return folder_.path() + "/" + name;
}

void CopyStagedItem(const Folder& staging, const std::string& name, uint32_t uid,
                    const Scratch& scratch, const std::string& target, CopyBudget& budget) {
    CopyEntry(staging.descriptor(), name, scratch.folder().descriptor(), target,
              staging.path() + "/" + name, uid, budget, 0, nullptr, "");
}

Utilities::Seal::Manifest CopySealedItem(const Folder& staging, const std::string& name,
                                         uint32_t uid, const Scratch& scratch,
                                         const std::string& target, CopyBudget& budget) {
    if (StagedKind(staging, name, uid) != Kind::kFolder) {
        Refuse(name + " is not a folder");
    }
    Utilities::Seal::Manifest record;
    record.item = name;
    HashingCopier files(budget);
    SealedCopy sealed{{}, files};
    CopyEntry(staging.descriptor(), name, scratch.folder().descriptor(), target,
              staging.path() + "/" + name, uid, budget, 0, &sealed, "");
    record.entries = std::move(sealed.folders);
    for (auto& entry : files.Finish()) {
        record.entries.push_back(std::move(entry));
    }
    record.Sort();
    return record;
}

Utilities::Seal::Manifest ReadSeal(const Folder& root, const std::string& relative) {
    const auto seal = OpenBeneath(root.descriptor(), relative, kReadFlags);
    if (!seal) {
        Refuse("no seal");
    }
    try {
        return Utilities::Seal::ReadSeal(*seal, Utilities::File::kExpectedTeamId);
    } catch (const Utilities::Seal::SealError& error) {
        Refuse(error.what());
    }
}

void RemoveStagedItem(const Folder& staging, const std::string& name) {
    struct stat status {};
    if (::fstat(staging.descriptor(), &status) == 0) {
        RemoveTree(staging.descriptor(), name, status.st_uid);
    }
}

void SetMode(const Folder& root, const std::string& relative, unsigned int mode) {
    if (const auto entry = OpenBeneath(root.descriptor(), relative, kReadFlags)) {
        ::fchmod(*entry, mode);
    }
}

void SetEntryModes(const Folder& root, const std::string& relative, const TreeModes& modes) {
    if (const auto folder = OpenBeneath(root.descriptor(), relative, kFolderFlags)) {
        ChangeModes(*folder, modes, 0);
    }
}

bool IsSignedByTheTeam(const Folder& root, const std::string& relative) {
    const auto file = OpenBeneath(root.descriptor(), relative, kReadFlags);
    return file && Utilities::File::IsSignedByTeam(*file, Utilities::File::kExpectedTeamId,
                                                   Utilities::File::SignatureKind::kProgram);
}

bool Exists(const Folder& folder, const std::string& relative) {
    return OpenBeneath(folder.descriptor(), relative, O_PATH | O_NOFOLLOW | O_CLOEXEC) != nullptr;
}

bool IsRegularFile(const Folder& root, const std::string& relative) {
    const auto file = OpenBeneath(root.descriptor(), relative, kReadFlags);
    return file && S_ISREG(Status(*file).st_mode);
}

bool IsFolder(const Folder& folder, const std::string& name) {
    struct stat status {};
    return ::fstatat(folder.descriptor(), name.c_str(), &status, 0) == 0 && S_ISDIR(status.st_mode);
}

void DeleteItem(const Folder& folder, const std::string& name) {
    RemoveTree(folder.descriptor(), name, std::nullopt);
}

void ReplaceWithHardLink(const Folder& root, const std::string& relative,
                         const std::string& existing, const std::string& link) {
    const auto folder = OpenBeneath(root.descriptor(), relative, kFolderFlags);
    if (!folder) {
        return;
    }
    struct stat status {};
    if (::fstatat(*folder, link.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(status.st_mode)) {
        ::unlinkat(*folder, link.c_str(), 0);
    }
    (void)::linkat(*folder, existing.c_str(), *folder, link.c_str(), 0);
}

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
    RenameOrRaise(scratch.folder().descriptor(), name, destination.descriptor(), target,
                  RENAME_NOREPLACE);
}

}  // namespace Kestrin::ClientInstallerHelper::StagedFiles
