#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

// The one walk over an item's tree that sealing it, checking it against its seal and root's copy
// of a staged item share, with one set of limits: every entry opened beneath its folder without
// following a link, nothing but regular files and folders, only names a seal can hold.
namespace Kestrin::Utilities::TreeWalk {

// Deeper or larger trees than any item of the product are refused rather than walked.
inline constexpr int kMaxDepth = 64;
inline constexpr size_t kMaxEntries = 200000;

// A tree that cannot be walked: a link, a special file, a name a seal cannot hold, too deep or
// too large, or an entry that cannot be opened or listed. The message starts with the entry's
// path relative to the walked folder.
class WalkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Entry {
    std::string path;                // relative to the walked folder, "/"-separated
    std::shared_ptr<int> descriptor; // open for reading (a folder: for listing), not a link
    struct stat status;              // of the open entry
    int depth;                       // 1 for the walked folder's own entries
    bool folder() const { return S_ISDIR(status.st_mode); }
};

class Visitor {
  public:
    virtual ~Visitor() = default;
    // Each entry, a folder before its entries, each folder's entries in listing order.
    virtual void Visit(const Entry& entry) = 0;
    // After a folder's entries.
    virtual void Leave(const Entry& folder) {}
};

// Walks the entries below the open folder `folder`; the relative path `skip` is left out.
// Raises WalkError, and whatever the visitor raises.
void Walk(int folder, Visitor& visitor, const std::string& skip = "");

// Opens `name` in `folder` as the walk opens an entry (read-only, not through a link, without
// blocking on a special file) or a folder; nothing on failure, with errno set.
std::shared_ptr<int> OpenEntry(int folder, const std::string& name);
std::shared_ptr<int> OpenFolder(int folder, const std::string& name);

// The entry `relative` below `root` ("/"-separated components, "." and ".." refused), each folder
// on the way opened as OpenFolder does and the last entry as OpenEntry, or as a folder with
// `folder`; nothing when any of it is missing or a link.
std::shared_ptr<int> OpenBeneath(int root, const std::string& relative, bool folder = false);

// Removes `name` in `folder` with everything below it, never following a link; with `owner`,
// only entries of that user are removed. Failures are ignored.
void RemoveTree(int folder, const std::string& name, std::optional<uint32_t> owner);

}  // namespace Kestrin::Utilities::TreeWalk
