/*
 * Wraps Boost.Filesystem and POSIX calls for folders, files, descriptors, mappings and
 * home-relative paths. The folder functions build on one another: deletion walks the listing and
 * recurses into real directories, while creation tests each level before making it. Descriptors
 * travel as shared handles from opening to mapping, and a mapping has its own lifetime, so the
 * descriptor may be closed first. Some failures come back as false or an empty result, others as
 * exceptions.
 */
#include "foundation/filesystem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace Kestrin::Utilities::Directory {

bool DirectoryExists(const std::string& path) {
    return fs::is_directory(fs::status(path));
}

bool IsDirectory(const std::string& path) {
    return fs::is_directory(fs::symlink_status(path));
}

bool DirectoryIsEmpty(const std::string& path) {
    boost::system::error_code error;
    // A missing path, a plain file or an unreadable status counts as empty, which lets
    // DeleteDirectory pass such paths straight to remove.
    if (!fs::is_directory(path, error) || error) {
        return true;
    }
    fs::directory_iterator entries(path, error);
    return error || entries == fs::directory_iterator();
}

std::vector<std::string> GetEntriesInDirectory(const std::string& path) {
    std::vector<std::string> result;
    if (path.empty()) {
        return result;
    }
    boost::system::error_code error;
    fs::directory_iterator entries(path, error);
    if (error) {
        return result;
    }
    for (const fs::directory_iterator end; entries != end;) {
        result.push_back(path + "/" + entries->path().filename().string());
        entries.increment(error);
        // A listing that breaks off midway raises, so a partial result is never taken for the
        // whole folder.
        if (error) {
            throw fs::filesystem_error("directory_iterator::operator++", path, error);
        }
    }
    return result;
}

bool RecursiveCreateDirectory(const std::string& path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::string prefix;
    for (const auto& piece : String::Split(path, "/")) {
        // "a/b" grows as "a", then "a/b"; only an absolute path gets a slash before its first
        // piece.
        if (absolute || !prefix.empty()) {
            prefix += "/";
        }
        prefix += piece;
        if (prefix.empty() || DirectoryExists(prefix)) {
            continue;
        }
        if (!fs::create_directory(prefix)) {
            return false;
        }
    }
    return true;
}

void DeleteDirectory(const std::string& path) {
    // The link test comes first because DirectoryIsEmpty follows links, and a link to a full
    // folder would otherwise have its target's entries deleted.
    if (fs::is_symlink(fs::symlink_status(path)) || DirectoryIsEmpty(path)) {
        fs::remove(path);
        return;
    }
    for (const auto& entry : GetEntriesInDirectory(path)) {
        if (IsDirectory(entry)) {
            DeleteDirectory(entry);
        } else {
            fs::remove(entry);
        }
    }
    // An entry added during the loop leaves the folder in place without an error.
    if (DirectoryIsEmpty(path)) {
        fs::remove(path);
    }
}

}  // namespace Kestrin::Utilities::Directory

namespace Kestrin::Utilities::File {

// The header spells these values out itself; a platform where they differ fails to build here.
static_assert(kMapProtectionRead == PROT_READ && kMapShared == MAP_SHARED &&
              kMapAdviceSequential == MADV_SEQUENTIAL);

void RemoveFile(const std::string& path) {
    // Needed because remove would also delete an empty directory.
    if (Directory::DirectoryExists(path)) {
        return;
    }
    fs::remove(path);
}

void MoveFile(const std::string& from, const std::string& to) {
    fs::rename(from, to);
}

namespace {

struct OwnedDescriptor {
    explicit OwnedDescriptor(int descriptor) : value(descriptor) {}
    // A copy would close the same descriptor twice.
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() {
        if (value >= 0) {
            ::close(value);
        }
    }
    int value;
};

}  // namespace

std::shared_ptr<int> GetSharedFileDescriptor(const std::string& path, const int& flags) {
    // Close-on-exec: the programs start children and must not hand them open files.
    return AdoptFileDescriptor(::open(path.c_str(), flags | O_CLOEXEC));
}

std::shared_ptr<int> AdoptFileDescriptor(int descriptor) {
    if (descriptor < 0) {
        return {};
    }
    auto owner = std::make_shared<OwnedDescriptor>(descriptor);
    // The handle points at the number inside the owner but shares the owner's count, so the last
    // release runs its destructor.
    return std::shared_ptr<int>(owner, &owner->value);
}

bool ReadAt(int descriptor, uint64_t offset, void* buffer, size_t size) {
    auto* cursor = static_cast<char*>(buffer);
    while (size > 0) {
        // pread leaves the descriptor's own position alone, so users of a shared handle don't
        // disturb each other.
        const ssize_t count = ::pread(descriptor, cursor, size, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        cursor += count;
        offset += static_cast<uint64_t>(count);
        size -= static_cast<size_t>(count);
    }
    return true;
}

std::shared_ptr<char> MMapFile(std::shared_ptr<int> descriptor, const int& protection,
                               const int& mapping_flags, const int& advice, const size_t& offset) {
    struct stat status {};
    // The size is known to be positive before the cast, and the offset lies below it, so the
    // length is at least 1 and cannot wrap.
    if (!descriptor || *descriptor < 0 || ::fstat(*descriptor, &status) != 0 ||
        status.st_size <= 0 || offset >= static_cast<size_t>(status.st_size)) {
        throw std::runtime_error("invalid file size");
    }
    // Only bytes that exist are mapped: touching a page past the end would kill the process.
    const size_t length = static_cast<size_t>(status.st_size) - offset;
    // The offset must be a multiple of the page size or mmap fails: with 4096-byte pages, a
    // 10000-byte file at offset 4096 maps 5904 bytes.
    void* address =
        ::mmap(nullptr, length, protection, mapping_flags, *descriptor, static_cast<off_t>(offset));
    if (address == MAP_FAILED) {
        throw std::runtime_error("Failed mapping memory for file");
    }
    // Owned before the advice is given, so the early return below unmaps it.
    std::shared_ptr<char> mapping(static_cast<char*>(address),
                                  [length](char* mapped) { ::munmap(mapped, length); });
    if (::madvise(address, length, advice) != 0) {
        return {};
    }
    return mapping;
}

}  // namespace Kestrin::Utilities::File

namespace Kestrin::Utilities::Path {

std::string ResolveUserPath(const std::string& path, const std::string& home) {
    std::string replacement = home;
    if (replacement.empty()) {
        const char* variable = std::getenv("HOME");
        // The replaced "~/" includes its slash, hence the one added here: with HOME=/srv, "~/x"
        // becomes "/srv/x". A `home` passed in must bring its own.
        replacement = std::string(variable ? variable : "") + "/";
    }
    return String::FindAndReplace(path, "~/", replacement);
}

}  // namespace Kestrin::Utilities::Path
