/*
 * Changes owners and modes mainly through descriptors, so that the item examined is the item
 * changed. SetMode, SetModeBelow and GiveEntriesToRoot open a starting directory and reach
 * ChangeEntry, which does the work for one entry; GiveToRoot needs only lchown. While walking a
 * tree, ChangeEntries passes the descriptor it got from ChangeEntry to the next level, so a
 * directory is not looked up by name a second time.
 */
#include "ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace Kestrin::ClientInstallerHelper::Ownership {

namespace {

// Owns one open descriptor.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The swap leaves the old descriptor in `other`, whose destructor closes it. In SetModeBelow
    // this closes each parent at the end of its loop round.
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr int kDirectoryNoFollow = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and a bare "b" gives "." and "b".
std::pair<std::string, std::string> SplitParent(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Changes the entry `name` of the open directory `dir_fd` through a descriptor of the entry
// itself, so that an entry swapped for a link after the check is never followed. Returns that
// descriptor (invalid for a link) and the entry's status.
UniqueFd ChangeEntry(int dir_fd, const char* name, bool give_to_root,
                     std::optional<unsigned int> directory_mode,
                     std::optional<unsigned int> other_mode, struct stat* status) {
    // O_NOFOLLOW makes the open fail for a link. O_NONBLOCK keeps a FIFO without a writer from
    // blocking the helper, and O_NOCTTY keeps a terminal from becoming its controlling one.
    UniqueFd item(
        ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!item.valid() || ::fstat(item.get(), status) != 0) {
        // A link, or an entry that cannot be opened: at most its own owner changes.
        if (::fstatat(dir_fd, name, status, AT_SYMLINK_NOFOLLOW) != 0) {
            // A zero mode is no file type, so a caller testing S_ISDIR does not take the vanished
            // entry for a directory.
            status->st_mode = 0;
        } else if (give_to_root) {
            (void)::fchownat(dir_fd, name, 0, 0, AT_SYMLINK_NOFOLLOW);
        }
        return UniqueFd();
    }
    if (give_to_root) {
        (void)::fchown(item.get(), 0, 0);
    }
    // The mode follows the owner change, since a chown may clear set-id bits that the mode is
    // meant to set.
    auto mode = S_ISDIR(status->st_mode) ? directory_mode : other_mode;
    if (mode) {
        (void)::fchmod(item.get(), *mode);
    }
    return item;
}

void ChangeEntries(UniqueFd directory, const TreeModes& modes) {
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(directory.get()));
    if (!listing) {
        return;
    }
    // The listing now owns the descriptor and closedir will close it; keeping it here too would
    // close it twice. Had fdopendir failed, `directory` would still have closed it.
    directory.release();
    int dir_fd = ::dirfd(listing.get());
    while (dirent* entry = ::readdir(listing.get())) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        struct stat status {};
        auto item = ChangeEntry(dir_fd, entry->d_name, true, modes.directory, modes.other, &status);
        // Each level keeps its listing open during the descent, so open descriptors grow with the
        // depth of the tree.
        if (modes.recursive && item.valid() && S_ISDIR(status.st_mode)) {
            ChangeEntries(std::move(item), modes);
        }
    }
}

}  // namespace

void GiveToRoot(const std::string& path) {
    (void)::lchown(path.c_str(), 0, 0);
}

void SetMode(const std::string& path, unsigned int mode) {
    auto [parent, name] = SplitParent(path);
    UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) {
        return;
    }
    struct stat status {};
    ChangeEntry(parent_fd.get(), name.c_str(), false, mode, mode, &status);
}

void SetModeBelow(const std::string& root, const std::string& relative, unsigned int mode) {
    UniqueFd current(::open(root.c_str(), kDirectoryNoFollow));
    std::vector<std::string> components;
    std::string::size_type start = 0;
    // Empty components are dropped, so "a//b/" gives "a" and "b". The loop ends because `start`
    // becomes one more than the size after the last component.
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        if (end > start) {
            components.push_back(relative.substr(start, end - start));
        }
        start = end + 1;
    }
    if (!current.valid() || components.empty()) {
        return;
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        const auto& component = components[i];
        // ".." is a real directory that O_NOFOLLOW would let through, and it would lead out of
        // `root`.
        if (component == "." || component == "..") {
            return;
        }
        if (i + 1 == components.size()) {
            struct stat status {};
            ChangeEntry(current.get(), component.c_str(), false, mode, mode, &status);
            return;
        }
        // Every component but the last must open as a directory and not as a link, or nothing is
        // changed.
        UniqueFd next(::openat(current.get(), component.c_str(), kDirectoryNoFollow));
        if (!next.valid()) {
            return;
        }
        current = std::move(next);
    }
}

void GiveEntriesToRoot(const std::string& root, const TreeModes& modes) {
    UniqueFd directory(::open(root.c_str(), kDirectoryNoFollow));
    if (directory.valid()) {
        ChangeEntries(std::move(directory), modes);
    }
}

}  // namespace Kestrin::ClientInstallerHelper::Ownership
