/*
 * Checks an item on disk against its signed seal. CheckSealedItem opens the item and its seal,
 * ReadSeal verifies the signature and parses the content, RecordTree lists what the folder really
 * holds, and FirstDifference compares the two. Failures inside travel as SealError and come out of
 * CheckSealedItem as text.
 */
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
#include "foundation/tree_walk.h"

namespace Kestrin::Utilities::Seal {

namespace {

// Far above the seal of the largest item.
constexpr uint64_t kMaxSealSize = 64 << 20;
constexpr size_t kReadPiece = 256 << 10;

[[noreturn]] void Fail(const std::string& what) {
    throw SealError(what);
}

// Reads from the descriptor's current position to the end, so the digest covers the whole file
// only if nothing has been read before. `path` serves just the error message.
std::string DigestOf(int file, const std::string& path) {
    Hashing::Sha256 digest;
    std::vector<char> buffer(kReadPiece);
    while (true) {
        const ssize_t count = ::read(file, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            Fail(path + ": cannot be read: " + std::strerror(errno));
        }
        if (count == 0) {
            return String::ToHex(digest.Final());
        }
        digest.Update(buffer.data(), static_cast<size_t>(count));
    }
}

// Appends entries in the order of the walk, so the manifest needs sorting afterwards. It holds a
// reference, and the manifest must outlive it.
class Recorder : public TreeWalk::Visitor {
  public:
    explicit Recorder(Manifest& manifest) : manifest_(manifest) {}

    void Visit(const TreeWalk::Entry& found) override {
        Entry entry;
        entry.path = found.path;
        entry.folder = found.folder();
        if (!entry.folder) {
            entry.size = static_cast<uint64_t>(found.status.st_size);
            // One execute bit is enough, whether owner's, group's or others': 0744 counts as
            // executable, 0644 does not.
            entry.executable = (found.status.st_mode & 0111) != 0;
            entry.sha256 = DigestOf(*found.descriptor, found.path);
        }
        manifest_.entries.push_back(std::move(entry));
    }

  private:
    Manifest& manifest_;
};

// The change time is included because a file's modification time can be set back after a write,
// which itself updates the change time.
auto Identity(const struct stat& status) {
    return std::make_tuple(status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                           status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
}

}  // namespace

Manifest RecordTree(int folder, const std::string& item, const Releases::Release& release,
                    const std::string& skip) {
    Manifest manifest;
    manifest.release = release;
    manifest.item = item;
    const auto root = TreeWalk::OpenFolder(folder, ".");
    if (!root) {
        Fail(item + ": cannot be opened: " + std::strerror(errno));
    }
    Recorder recorder(manifest);
    try {
        TreeWalk::Walk(*root, recorder, skip);
    } catch (const TreeWalk::WalkError& error) {
        Fail(error.what());
    }
    // FirstDifference needs path order, which the walk's order does not have to match.
    manifest.Sort();
    return manifest;
}

// The signature is checked before the text is parsed. The file is read in several steps, so its
// state is taken before the first and after the last, and a difference between them discards the
// result.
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
    // A file shorter than a footer is read whole. With 10 bytes the offset is 10 - 10 = 0, where
    // subtracting the full footer size would wrap around.
    const size_t footer_size = static_cast<size_t>(std::min<uint64_t>(size, sizeof(footer)));
    std::optional<File::SignatureTrailer> trailer;
    if (File::ReadAt(descriptor, size - footer_size, footer, footer_size)) {
        trailer = File::ParseSignatureFooter(size, footer, footer_size);
    }
    // Only the content in front of the signature is read and parsed; the trailer gives its length.
    std::string text(trailer ? static_cast<size_t>(trailer->content_size) : 0, '\0');
    struct stat after {};
    if (!trailer || !File::ReadAt(descriptor, 0, text.data(), text.size()) ||
        ::fstat(descriptor, &after) != 0 || Identity(before) != Identity(after)) {
        Fail("the seal changed while it was read");
    }
    return Parse(text);
}

// Nothing returned means the item matches its seal. `sealed` may be null; otherwise it is filled
// once the seal has been read, even if the item then turns out to differ.
std::optional<std::string> CheckSealedItem(int parent, const std::string& item,
                                           std::string_view team, Manifest* sealed) {
    try {
        const auto folder = TreeWalk::OpenFolder(parent, item);
        if (!folder) {
            return std::string("not a folder that can be opened: ") + std::strerror(errno);
        }
        const auto seal = TreeWalk::OpenBeneath(parent, SealPathFor(item));
        if (!seal) {
            return std::string("no seal");
        }
        auto listed = ReadSeal(*seal, team);
        if (sealed != nullptr) {
            *sealed = listed;
        }
        // The recorded tree takes its release from the seal, as the files themselves name none. A
        // bundle's own seal is left out, since it cannot contain its own digest.
        return FirstDifference(listed, RecordTree(*folder, item, listed.release, InnerSealPath(item)));
    } catch (const SealError& error) {
        return std::string(error.what());
    }
}

}  // namespace Kestrin::Utilities::Seal
