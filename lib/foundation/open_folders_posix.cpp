/*
 * Lists the names in an open folder, and walks an absolute path down from "/" with each level
 * opened relative to the descriptor of the one before. The walk makes missing levels and judges
 * owner and mode on the opened descriptor, not on the path. System failures go through one helper
 * that reads errno, so nothing may disturb errno before it; refused paths raise UntrustedFolder
 * instead.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "foundation/filesystem.h"

namespace Kestrin::Utilities::Directory {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void Raise(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Root alone may change it, or root's group too.
bool RootsOnly(const struct stat& status) {
    // Mode 0775 passes with group 0 but not with group 20; 0777 fails with either.
    return status.st_uid == 0 && (status.st_mode & S_IWOTH) == 0 &&
           ((status.st_mode & S_IWGRP) == 0 || status.st_gid == 0);
}

}  // namespace

std::vector<std::string> EntryNames(int folder) {
    // closedir also closes the descriptor beneath the listing, so a duplicate is listed and the
    // caller's stays open.
    const int listing_descriptor = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listing_descriptor < 0 ? nullptr : ::fdopendir(listing_descriptor);
    if (listing == nullptr) {
        const int error = errno;
        if (listing_descriptor >= 0) {
            ::close(listing_descriptor);
        }
        // close may overwrite errno, which Raise reads.
        errno = error;
        Raise("opendir");
    }
    std::vector<std::string> names;
    // The duplicate shares its position with `folder`, which may have been listed before.
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

std::shared_ptr<int> OpenRootFolder(const std::string& path, bool shared_last) {
    if (path.empty() || path.front() != '/') {
        throw UntrustedFolder("not an absolute path: " + path);
    }
    std::vector<std::string> components;
    for (auto& piece : String::Split(path, "/")) {
        if (piece == "." || piece == "..") {
            throw UntrustedFolder("a path with \".\" or \"..\": " + path);
        }
        // Doubled or trailing slashes leave empty pieces: "/a//b/" walks "/a", then "/a/b".
        if (!piece.empty()) {
            components.push_back(std::move(piece));
        }
    }
    auto folder = File::AdoptFileDescriptor(::open("/", kFolderFlags));
    if (!folder) {
        Raise("open /");
    }
    std::string walked;
    for (size_t level = 0; level < components.size(); ++level) {
        const auto& name = components[level];
        walked += "/" + name;
        // Creating without looking first leaves no gap between check and creation. EEXIST says
        // only that something has the name; the open below finds out whether it is a folder.
        const bool made = ::mkdirat(*folder, name.c_str(), 0755) == 0;
        if (!made && errno != EEXIST) {
            Raise("create_directory " + walked);
        }
        folder = File::AdoptFileDescriptor(::openat(*folder, name.c_str(), kFolderFlags));
        if (!folder) {
            if (errno == ELOOP || errno == ENOTDIR) {
                throw UntrustedFolder(walked + " is a symbolic link or not a folder");
            }
            Raise("open " + walked);
        }
        struct stat status {};
        // A level made here gets its mode whatever the process's umask.
        if ((made && ::fchmod(*folder, 0755) != 0) || ::fstat(*folder, &status) != 0) {
            Raise("prepare " + walked);
        }
        const bool last = level + 1 == components.size();
        // With shared_last, "/a/b" still needs "/a" to pass, while "/a/b" itself may be open to
        // others.
        if (!(last && shared_last) && !RootsOnly(status)) {
            throw UntrustedFolder(walked + " may be changed by others than root");
        }
    }
    return folder;
}

}  // namespace Kestrin::Utilities::Directory
