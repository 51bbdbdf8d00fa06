/*
 * Loads settings from an absolute path and refuses components below "/" that are not under root's
 * control. The walk opens one component at a time relative to the folder before it and checks the
 * opened descriptor, so the checks and the later read concern the same object. A missing component
 * yields empty settings, while other open, check and read failures become a SettingsError that
 * names the path. The text is read up to a limit and handed to Parse.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/filesystem.h"
#include "foundation/settings_file.h"
#include "foundation/strings.h"

namespace Kestrin::Utilities {

namespace {

constexpr off_t kMaxSize = 64 << 10;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then refuses, and
// O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

[[noreturn]] void Refuse(const std::string& path, const std::string& what) {
    throw SettingsError(path + ": " + what);
}

}  // namespace

SettingsFile SettingsFile::Read(const std::string& path) {
    std::vector<std::string> components;
    for (auto& piece : String::Split(path, "/")) {
        if (piece == "." || piece == "..") {
            Refuse(path, "not a plain path");
        }
        // "/etc//app.conf" splits into "", "etc", "" and "app.conf"; the empty pieces are dropped.
        if (!piece.empty()) {
            components.push_back(std::move(piece));
        }
    }
    if (path.empty() || path.front() != '/' || components.empty()) {
        Refuse(path, "not an absolute path");
    }
    auto current = File::AdoptFileDescriptor(::open("/", kFolderFlags));
    for (size_t level = 0; current && level < components.size(); ++level) {
        const bool last = level + 1 == components.size();
        current = File::AdoptFileDescriptor(
            ::openat(*current, components[level].c_str(), last ? kFileFlags : kFolderFlags));
        if (!current) {
            if (errno == ENOENT) {
                return {};
            }
            Refuse(path, errno == ELOOP || errno == ENOTDIR ? "reached through a link or a file"
                                                            : std::strerror(errno));
        }
        struct stat status {};
        if (::fstat(*current, &status) != 0) {
            Refuse(path, std::strerror(errno));
        }
        // Group write is tolerated just on folders whose group is 0: a root-owned folder of group
        // 0 with mode 0775 passes, while a file with mode 0664 is refused whatever its group.
        const bool roots = status.st_uid == 0 && (status.st_mode & S_IWOTH) == 0 &&
                           ((status.st_mode & S_IWGRP) == 0 || (!last && status.st_gid == 0));
        if (!roots) {
            Refuse(path, (last ? "the file" : "a folder on the way") +
                             std::string(" may be changed by someone other than root"));
        }
        if (last && (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_size > kMaxSize)) {
            Refuse(path, "not a small regular file with one link");
        }
    }
    if (!current) {
        Refuse(path, "\"/\" cannot be opened");
    }
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(*current, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            Refuse(path, std::strerror(errno));
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(count));
        // The size is checked again because the file can grow after fstat.
        if (text.size() > static_cast<size_t>(kMaxSize)) {
            Refuse(path, "too large");
        }
    }
    try {
        return Parse(text);
    } catch (const SettingsError& error) {
        Refuse(path, error.what());
    }
}

}  // namespace Kestrin::Utilities
