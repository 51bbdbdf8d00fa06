/*
 * Reads and writes small files belonging to the current user, and makes the directories they need.
 * Reading reports the failures it finds as an empty optional, while writing and directory creation
 * throw std::runtime_error with the path in the text. Both reading and writing open the path first
 * and then judge the open descriptor with fstat, so the file that was checked is the one that gets
 * used.
 */
#include "installer_app/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "foundation/filesystem.h"

namespace Kestrin::ClientInstaller::UserFiles {

namespace {

constexpr size_t kMaxFileSize = 4096;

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
    if (::mkdir(path.c_str(), 0700) == 0) {
        return;
    }
    if (errno != EEXIST) {
        FailErrno("cannot create", path);
    }
    struct stat status {};
    // lstat judges a symbolic link itself, so a link to a directory is refused. An existing
    // directory with mode 0755 passes, one with 0775 does not.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Fail("staging directory is not a private directory of this user:", path);
    }
}

}  // namespace Kestrin::ClientInstaller::UserFiles
