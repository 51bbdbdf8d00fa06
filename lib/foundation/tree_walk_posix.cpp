#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "foundation/filesystem.h"
#include "foundation/seal.h"
#include "foundation/strings.h"
#include "foundation/tree_walk.h"

namespace Kestrin::Utilities::TreeWalk {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
// from becoming the controlling one. Such entries are opened first and rejected by type
// afterwards.
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    throw WalkError(path + what);
}

// Reads errno, so it must run before another call can change it.
std::string Reason(const char* what) {
    return std::string(": ") + what + ": " + std::strerror(errno);
}

class Walker {
  public:
    Walker(Visitor& visitor, const std::string& skip) : visitor_(visitor), skip_(skip) {}

    void WalkFolder(int folder, const std::string& prefix, int depth) {
        if (depth > kMaxDepth) {
            Fail(prefix, ": folders nested too deep");
        }
        std::vector<std::string> names;
        try {
            names = Directory::EntryNames(folder);
        } catch (const std::system_error&) {
            Fail(prefix.empty() ? "the item" : prefix, Reason("cannot be listed"));
        }
        for (const auto& name : names) {
            Entry entry{prefix.empty() ? name : prefix + "/" + name, nullptr, {}, depth};
            // Comes before the checks and the count, so a skipped entry is never opened and a
            // skipped folder's content is not walked.
            if (entry.path == skip_) {
                continue;
            }
            if (!Seal::SealableName(name)) {
                Fail(entry.path, ": a name a seal cannot hold");
            }
            // One counter serves the whole recursion, so the limit covers the tree, not each
            // folder.
            if (++entries_ > kMaxEntries) {
                Fail(entry.path, ": too many entries");
            }
            entry.descriptor = OpenEntry(folder, name);
            if (!entry.descriptor) {
                Fail(entry.path,
                     errno == ELOOP ? " is a symbolic link" : Reason("cannot be opened"));
            }
            // Examines the opened descriptor, not the name, so type and content belong to the same
            // object even if the name is replaced meanwhile.
            if (::fstat(*entry.descriptor, &entry.status) != 0) {
                Fail(entry.path, Reason("cannot be examined"));
            }
            if (!entry.folder() && !S_ISREG(entry.status.st_mode)) {
                Fail(entry.path, " is neither a regular file nor a folder");
            }
            // Parents come before their content: for "a/b" the order is Visit a, Visit a/b, then
            // Leave a.
            visitor_.Visit(entry);
            if (entry.folder()) {
                WalkFolder(*entry.descriptor, entry.path, depth + 1);
                visitor_.Leave(entry);
            }
        }
    }

  private:
    Visitor& visitor_;
    const std::string& skip_;
    size_t entries_ = 0;
};

void RemoveTreeAt(int folder, const std::string& name, std::optional<uint32_t> owner, int depth) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        (owner && status.st_uid != *owner)) {
        return;
    }
    if (S_ISDIR(status.st_mode) && depth < kMaxDepth) {
        if (const auto child = OpenFolder(folder, name)) {
            try {
                for (const auto& entry : Directory::EntryNames(*child)) {
                    RemoveTreeAt(*child, entry, owner, depth + 1);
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

}  // namespace

void Walk(int folder, Visitor& visitor, const std::string& skip) {
    Walker(visitor, skip).WalkFolder(folder, "", 1);
}

std::shared_ptr<int> OpenEntry(int folder, const std::string& name) {
    return File::AdoptFileDescriptor(::openat(folder, name.c_str(), kEntryFlags));
}

std::shared_ptr<int> OpenFolder(int folder, const std::string& name) {
    return File::AdoptFileDescriptor(::openat(folder, name.c_str(), kFolderFlags));
}

// Empty pieces are dropped, so "/a//b" means "a/b" below the root. A "." or ".." piece, or a path
// with no components, gives an empty pointer.
std::shared_ptr<int> OpenBeneath(int root, const std::string& relative, bool folder) {
    std::vector<std::string> components;
    for (auto& piece : String::Split(relative, "/")) {
        if (piece == "." || piece == "..") {
            return {};
        }
        if (!piece.empty()) {
            components.push_back(std::move(piece));
        }
    }
    if (components.empty()) {
        return {};
    }
    // A duplicate, so the loop can own and replace `current` while the caller keeps `root`.
    auto current = File::AdoptFileDescriptor(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; current && i < components.size(); ++i) {
        // For "a/b/c" with `folder` false, a and b must open as folders and only c as an entry. A
        // failed open leaves `current` empty and ends the loop.
        current = i + 1 == components.size() && !folder ? OpenEntry(*current, components[i])
                                                        : OpenFolder(*current, components[i]);
    }
    return current;
}

void RemoveTree(int folder, const std::string& name, std::optional<uint32_t> owner) {
    RemoveTreeAt(folder, name, owner, 0);
}

}  // namespace Kestrin::Utilities::TreeWalk
