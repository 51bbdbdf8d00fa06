#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>

#include "foundation/code_signature.h"
#include "foundation/filesystem.h"
#include "foundation/hashing.h"
#include "foundation/seal.h"
#include "foundation/signature_trailer.h"
#include "foundation/strings.h"

namespace Kestrin::Utilities::Seal {

namespace {

// Deeper or larger trees than any item of the product are refused rather than walked.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxEntries = 200000;
// Far above the seal of the largest item.
constexpr uint64_t kMaxSealSize = 64 << 20;
constexpr size_t kReadPiece = 256 << 10;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

[[noreturn]] void Fail(const std::string& what) {
    throw SealError(what);
}

std::string Describe(const std::string& path, const char* what) {
    return (path.empty() ? std::string("the item") : path) + ": " + what + ": " +
           std::strerror(errno);
}

std::vector<std::string> Names(int folder, const std::string& path) {
    try {
        return Directory::EntryNames(folder);
    } catch (const std::system_error&) {
        Fail(Describe(path, "cannot be listed"));
    }
}

std::string DigestOf(int file, const std::string& path) {
    Hashing::Sha256 digest;
    std::vector<char> buffer(kReadPiece);
    while (true) {
        const ssize_t count = ::read(file, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            Fail(Describe(path, "cannot be read"));
        }
        if (count == 0) {
            return String::ToHex(digest.Final());
        }
        digest.Update(buffer.data(), static_cast<size_t>(count));
    }
}

void Walk(int folder, const std::string& prefix, const std::string& skip, Manifest& manifest,
          int depth) {
    if (depth > kMaxDepth) {
        Fail(prefix + ": folders nested too deep");
    }
    for (const auto& name : Names(folder, prefix)) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        if (path == skip) {
            continue;
        }
        if (!SealableName(name)) {
            Fail(path + ": a name a seal cannot hold");
        }
        if (manifest.entries.size() >= kMaxEntries) {
            Fail(path + ": too many entries");
        }
        const auto entry_descriptor = File::AdoptFileDescriptor(::openat(folder, name.c_str(), kFileFlags));
        if (!entry_descriptor) {
            Fail(errno == ELOOP ? path + " is a symbolic link" : Describe(path, "cannot be opened"));
        }
        struct stat status {};
        if (::fstat(*entry_descriptor, &status) != 0) {
            Fail(Describe(path, "cannot be examined"));
        }
        Entry entry;
        entry.path = path;
        if (S_ISDIR(status.st_mode)) {
            entry.folder = true;
            manifest.entries.push_back(entry);
            Walk(*entry_descriptor, path, skip, manifest, depth + 1);
        } else if (S_ISREG(status.st_mode)) {
            entry.size = static_cast<uint64_t>(status.st_size);
            entry.executable = (status.st_mode & 0111) != 0;
            entry.sha256 = DigestOf(*entry_descriptor, path);
            manifest.entries.push_back(std::move(entry));
        } else {
            Fail(path + " is neither a regular file nor a folder");
        }
    }
}

auto Identity(const struct stat& status) {
    return std::make_tuple(status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                           status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
}

}  // namespace

Manifest RecordTree(int folder, const std::string& item, const std::string& skip) {
    Manifest manifest;
    manifest.item = item;
    const auto root = File::AdoptFileDescriptor(::openat(folder, ".", kFolderFlags));
    if (!root) {
        Fail(Describe(item, "cannot be opened"));
    }
    Walk(*root, "", skip, manifest, 0);
    manifest.Sort();
    return manifest;
}

Manifest ReadSeal(int descriptor, std::string_view team) {
    struct stat before {};
    if (::fstat(descriptor, &before) != 0 || !S_ISREG(before.st_mode)) {
        Fail("the seal is not a regular file");
    }
    const auto size = static_cast<uint64_t>(before.st_size);
    if (size > kMaxSealSize) {
        Fail("the seal is too large");
    }
    if (!File::IsSignedByTeam(descriptor, team, File::SignatureKind::kSeal)) {
        Fail("the seal is not signed by the team");
    }
    unsigned char footer[File::kSignatureFooterSize];
    const size_t footer_size = static_cast<size_t>(std::min<uint64_t>(size, sizeof(footer)));
    std::optional<File::SignatureTrailer> trailer;
    if (File::ReadAt(descriptor, size - footer_size, footer, footer_size)) {
        trailer = File::ParseSignatureFooter(size, footer, footer_size);
    }
    std::string text(trailer ? static_cast<size_t>(trailer->content_size) : 0, '\0');
    struct stat after {};
    if (!trailer || !File::ReadAt(descriptor, 0, text.data(), text.size()) ||
        ::fstat(descriptor, &after) != 0 || Identity(before) != Identity(after)) {
        Fail("the seal changed while it was read");
    }
    return Parse(text);
}

std::optional<std::string> CheckSealedItem(int parent, const std::string& item,
                                           std::string_view team) {
    try {
        const auto folder = File::AdoptFileDescriptor(::openat(parent, item.c_str(), kFolderFlags));
        if (!folder) {
            return std::string("not a folder that can be opened: ") + std::strerror(errno);
        }
        const auto inner = InnerSealPath(item);
        const auto seal_path = SealPathFor(item);
        // The seal, one component at a time without following a link.
        auto seal = File::AdoptFileDescriptor(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
        for (size_t start = 0; seal && start < seal_path.size();) {
            const size_t end = std::min(seal_path.find('/', start), seal_path.size());
            const auto name = seal_path.substr(start, end - start);
            seal = File::AdoptFileDescriptor(
                ::openat(*seal, name.c_str(), end == seal_path.size() ? kFileFlags : kFolderFlags));
            start = end + 1;
        }
        if (!seal) {
            return std::string("no seal");
        }
        const auto sealed = ReadSeal(*seal, team);
        return FirstDifference(sealed, RecordTree(*folder, item, inner));
    } catch (const SealError& error) {
        return std::string(error.what());
    }
}

}  // namespace Kestrin::Utilities::Seal
