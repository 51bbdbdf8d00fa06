#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/strings.h"

namespace Kestrin::Utilities::Directory {

// True when the path is a directory, symbolic links followed.
bool DirectoryExists(const std::string& path);

// True when the path is a directory and not itself a symbolic link.
bool IsDirectory(const std::string& path);

// False only for a listable directory (links followed) with at least one entry.
bool DirectoryIsEmpty(const std::string& path);

// Full paths of the direct entries, in listing order; empty when the directory cannot be opened.
std::vector<std::string> GetEntriesInDirectory(const std::string& path);

// Creates every missing level; false when another party created a level meanwhile.
bool RecursiveCreateDirectory(const std::string& path);

// Deletes the path with its content; symbolic links are removed as links, never followed.
void DeleteDirectory(const std::string& path);

// The names in the open folder `folder`, without "." and "..", in listing order. Raises
// std::system_error ("opendir") when it cannot be listed.
std::vector<std::string> EntryNames(int folder);

// A folder on the way to where root puts something that someone other than root could change,
// or that is reached through a symbolic link.
class UntrustedFolder : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Opens the absolute `path` for root one level at a time from "/", never through a symbolic
// link, creating each missing level (mode 0755). Each level must be root's and writable by no
// one but root and root's group (group 0); with `shared_last`, the last level may be anybody's
// (a folder where root only adds links). Whoever else could change a level could choose what
// root writes there. Returns the open folder; raises UntrustedFolder for a level that fails
// these rules, and std::system_error naming the level when one cannot be created or opened.
std::shared_ptr<int> OpenRootFolder(const std::string& path, bool shared_last = false);

}  // namespace Kestrin::Utilities::Directory

namespace Kestrin::Utilities::File {

// Values for MMapFile, the same as the platform's own.
inline constexpr int kMapProtectionRead = 1;
inline constexpr int kMapShared = 1;
inline constexpr int kMapAdviceSequential = 2;

// Removes a file or link; does nothing for a directory (links followed) or a missing path.
void RemoveFile(const std::string& path);

// Renames within one volume; an existing file at `to` is replaced.
void MoveFile(const std::string& from, const std::string& to);

// Opens the file with `flags` (never inherited by child processes); an empty handle when the
// open fails. Releasing the last owner closes the descriptor.
std::shared_ptr<int> GetSharedFileDescriptor(const std::string& path, const int& flags);

// Takes ownership of an open descriptor, closed with the last owner; an empty handle for -1.
std::shared_ptr<int> AdoptFileDescriptor(int descriptor);

// Reads exactly `size` bytes at `offset`, through short and interrupted reads; false at the end
// of the file or on an error.
bool ReadAt(int descriptor, uint64_t offset, void* buffer, size_t size);

// Maps the file from `offset` to its end. Raises std::runtime_error "invalid file size" for an
// empty handle, a failed size query, an empty file or an offset at or past the end, and
// "Failed mapping memory for file" when the mapping fails. Returns an empty handle when the
// advice is refused. Releasing the last owner unmaps exactly the mapped length.
std::shared_ptr<char> MMapFile(std::shared_ptr<int> descriptor, const int& protection,
                               const int& mapping_flags, const int& advice, const size_t& offset);

}  // namespace Kestrin::Utilities::File

namespace Kestrin::Utilities::Path {

// Joins the pieces with "/" and folds every "//" into "/" (one pass).
template <typename... Args>
std::string PathCombine(const Args&... args) {
    return String::FindAndReplace(String::Concat("/", args...), "//", "/");
}

// Replaces every "~/" by `home`, or by $HOME + "/" when `home` is empty.
std::string ResolveUserPath(const std::string& path, const std::string& home = "");

}  // namespace Kestrin::Utilities::Path
