#include "installer_app/user_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>

#include "foundation/filesystem.h"
#include "foundation/tree_walk.h"

namespace Kestrin::ClientInstaller::UserFiles {

namespace {

constexpr size_t kMaxFileSize = 4096;

// In each staging directory: locked by the run that made it, for as long as that run lives.
constexpr const char* kLockName = ".owner.lock";

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path);
}

[[noreturn]] void FailErrno(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// A regular file of this user with one name only.
bool IsOwnPlainFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == geteuid();
}

// Makes each leading directory in turn: for "/a/b/c.txt" it tries "/", "/a" and "/a/b". EEXIST is
// passed over, and a bare file name has no parent, so nothing is made.
void CreateParents(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::filesystem::path partial;
    for (const auto& piece : parent) {
        partial /= piece;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            FailErrno("cannot create", partial.string());
        }
    }
}

// The staging directories of this process: the lock each holds, and those removed for good.
struct Stagings {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<int>> locks;
    std::set<std::string> removed;
};

Stagings& OwnStagings() {
    static Stagings stagings;
    return stagings;
}

std::shared_ptr<int> OpenOwnFolder(const std::string& path) {
    const auto folder = Utilities::File::AdoptFileDescriptor(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        FailErrno("cannot open", path);
    }
    return folder;
}

bool SameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Locks the directory's lock file, made anew unless this process holds it already. Locked
// before anything is written to it: an empty lock file proves nothing to a later run. The
// descriptor is never inherited, so no child keeps the lock after the run is gone.
void HoldLock(Stagings& stagings, const std::string& path) {
    const auto folder = OpenOwnFolder(path);
    auto& held = stagings.locks[path];
    struct stat mine {};
    struct stat there {};
    if (held && ::fstat(*held, &mine) == 0 &&
        ::fstatat(*folder, kLockName, &there, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(mine, there)) {
        return;
    }
    auto lock = Utilities::File::AdoptFileDescriptor(::openat(
        *folder, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
        0600));
    struct stat status {};
    if (!lock || ::fstat(*lock, &status) != 0) {
        FailErrno("cannot open the lock of", path);
    }
    if (!IsOwnPlainFile(status)) {
        Fail("the lock is not a plain file of this user:", path);
    }
    if (::flock(*lock, LOCK_EX | LOCK_NB) != 0) {
        FailErrno("another run holds", path);
    }
    const std::string owner = std::to_string(::getpid()) + "\n";
    if (::ftruncate(*lock, 0) != 0 ||
        ::write(*lock, owner.data(), owner.size()) != static_cast<ssize_t>(owner.size())) {
        FailErrno("cannot write the lock of", path);
    }
    held = std::move(lock);
}

bool IsRunsName(const std::string& name) {
    static const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_match(name, guid);
}

}  // namespace

std::optional<std::string> ReadFile(const std::string& path) {
    const auto descriptor = Utilities::File::GetSharedFileDescriptor(
        path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat status {};
    if (!descriptor || ::fstat(*descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > static_cast<off_t>(kMaxFileSize)) {
        return std::nullopt;
    }
    std::string content(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t count = ::read(*descriptor, content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR) continue;
        // Zero here means the file got shorter after fstat, so no partial content is returned.
        if (count <= 0) return std::nullopt;
        done += static_cast<size_t>(count);
    }
    return content;
}

void WriteFile(const std::string& path, const std::string& content) {
    CreateParents(path);
    // Without O_TRUNC, an existing file keeps its content until the check below has passed.
    // O_NONBLOCK keeps the open from hanging on a FIFO, and mode 0600 applies to a newly created
    // file.
    const auto descriptor = Utilities::File::AdoptFileDescriptor(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!descriptor) {
        FailErrno("cannot open", path);
    }
    struct stat status {};
    if (::fstat(*descriptor, &status) != 0 || !IsOwnPlainFile(status)) {
        Fail("not a plain file of this user:", path);
    }
    if (::ftruncate(*descriptor, 0) != 0) {
        FailErrno("cannot truncate", path);
    }
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t count = ::write(*descriptor, content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) FailErrno("cannot write", path);
        done += static_cast<size_t>(count);
    }
}

void CreateStagingDirectory(const std::string& path) {
    Stagings& stagings = OwnStagings();
    const std::lock_guard<std::mutex> guard(stagings.mutex);
    if (stagings.removed.count(path) != 0) {
        Fail("staging directory removed at the run's end:", path);
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno != EEXIST) {
            FailErrno("cannot create", path);
        }
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            Fail("staging directory is not a private directory of this user:", path);
        }
    }
    HoldLock(stagings, path);
}

void RemoveStagingDirectory(const std::string& path) {
    Stagings& stagings = OwnStagings();
    const std::lock_guard<std::mutex> guard(stagings.mutex);
    stagings.removed.insert(path);
    const std::filesystem::path staging(path);
    const auto parent = Utilities::File::AdoptFileDescriptor(
        ::open(staging.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        FailErrno("cannot open the folder of", path);
    }
    const std::string name = staging.filename();
    // A worker of the run may still add an entry while the tree goes.
    for (int pass = 0; pass < 5; ++pass) {
        Utilities::TreeWalk::RemoveTree(*parent, name, geteuid());
        struct stat status {};
        if (::fstatat(*parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            stagings.locks.erase(path);
            return;
        }
    }
    Fail("cannot remove", path);
}

size_t RemoveAbandonedStagingDirectories(const std::string& parent) {
    const auto folder = Utilities::File::AdoptFileDescriptor(
        ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return 0;
    }
    size_t removed = 0;
    for (const auto& name : Utilities::Directory::EntryNames(*folder)) {
        if (!IsRunsName(name)) {
            continue;
        }
        const auto staging = Utilities::TreeWalk::OpenFolder(*folder, name);
        struct stat status {};
        if (!staging || ::fstat(*staging, &status) != 0 || status.st_uid != geteuid()) {
            continue;
        }
        const auto lock = Utilities::File::AdoptFileDescriptor(::openat(
            *staging, kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        // Removed only when its owner is proven gone: it locked the file before writing it, and
        // nobody holds it now (its process, this one included, would).
        if (!lock || ::fstat(*lock, &status) != 0 || !IsOwnPlainFile(status) ||
            status.st_size == 0 || ::flock(*lock, LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        Utilities::TreeWalk::RemoveTree(*folder, name, geteuid());
        ++removed;
    }
    return removed;
}

}  // namespace Kestrin::ClientInstaller::UserFiles
