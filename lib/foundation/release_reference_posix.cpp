#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "foundation/release_identity.h"
#include "foundation/release_reference.h"
#include "foundation/seal.h"
#include "foundation/signing_identity.h"
#include "foundation/tree_walk.h"

namespace Kestrin::Utilities::Releases {

const std::string kRecordPath = "/var/db/tovi/release";

namespace {

// ReadRecord opens the file through these two names, so together they must spell kRecordPath,
// which it uses just for its log lines.
const std::string kRecordFolder = "/var/db/tovi";
const std::string kRecordName = "release";
constexpr std::string_view kRecordPrefix = "release ";
constexpr off_t kMaxRecordSize = 256;

// The installed items whose seals name their release, below "/".
const std::vector<std::string> kInstalledSeals = {
    "Library/Application Support/tovi/Tovi.app/Contents/Seal",
    "Library/Application Support/tovi/ToviUninstaller.app/Contents/Seal",
    "Library/Extensions/IOKitVKAv.kext/Contents/Seal",
};

// Takes over only a strictly higher version. On a tie the earlier candidate keeps its identifier
// and description, so the order of calls matters.
void Consider(Reference& reference, const Release& release, const std::string& what) {
    if (release.version > reference.version) {
        reference = {release.version, release.id, what};
    }
}

}  // namespace

// Returns nothing for a missing file, and logs and returns nothing for one that fails a check or
// throws a standard exception.
std::optional<Release> ReadRecord() {
    try {
        // Reached from "/" through folders only root may change, never through a link.
        const auto root = File::AdoptFileDescriptor(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto folder = root ? TreeWalk::OpenBeneath(*root, kRecordFolder, true) : nullptr;
        const auto file = folder ? TreeWalk::OpenEntry(*folder, kRecordName) : nullptr;
        if (!file) {
            return std::nullopt;
        }
        // Both states come from the open descriptors, so the file checked is the file read. The
        // folder is checked too, because whoever may write to it could replace the file. A link
        // count of 1 means the file has no second name elsewhere.
        struct stat folder_status {};
        struct stat status {};
        if (::fstat(*folder, &folder_status) != 0 || folder_status.st_uid != 0 ||
            (folder_status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || ::fstat(*file, &status) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != 0 ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || status.st_nlink != 1 ||
            status.st_size > kMaxRecordSize) {
            Logging::log("Ignoring ", kRecordPath, ": not a plain file of root's");
            return std::nullopt;
        }
        std::string text(static_cast<size_t>(status.st_size), '\0');
        if (!File::ReadAt(*file, 0, text.data(), text.size()) || text.empty() ||
            text.back() != '\n' || text.rfind(kRecordPrefix, 0) != 0) {
            Logging::log("Ignoring ", kRecordPath, ": no release in it");
            return std::nullopt;
        }
        // Cuts off the prefix and the final line break: "release 1.2 a7\n" has 15 characters, and
        // 15 - 8 - 1 leaves the 6 of "1.2 a7". A second line would end up in the identifier and be
        // refused there.
        return ParseRelease(std::string_view(text).substr(
            kRecordPrefix.size(), text.size() - kRecordPrefix.size() - 1));
    } catch (const std::exception& failure) {
        Logging::log("Ignoring ", kRecordPath, ": ", failure.what());
        return std::nullopt;
    }
}

Release BuildRelease() {
    return {ParseVersion(kBuildVersion), std::string(kBuildReleaseId)};
}

Reference InstalledReference() {
    Reference reference{ParseVersion(kMinimumVersion), std::nullopt,
                        "the oldest release this installer installs"};
    if (const auto recorded = ReadRecord()) {
        Consider(reference, *recorded, "the release installed on this machine");
    }
    const auto root = File::AdoptFileDescriptor(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& path : kInstalledSeals) {
        const auto seal = root ? TreeWalk::OpenBeneath(*root, path) : nullptr;
        if (!seal) {
            continue;
        }
        try {
            // Only the seal itself is examined here; the item's files are not compared with it.
            const auto sealed = Seal::ReadSeal(*seal, File::kExpectedTeamId);
            Consider(reference, sealed.release, "the release of the installed " + sealed.item);
        } catch (const Seal::SealError&) {
            // An installed item without a valid seal names no release.
        }
    }
    return reference;
}

// Returns the reason for a refusal, or nothing when the release may be installed. Against a
// reference of 2.1 a7, 2.0 is older and 2.1 b3 is another release, while 2.1 a7 and any 2.2 pass.
// A reference without an identifier lets every release of its own version pass.
std::optional<std::string> NotForward(const Release& staged, const Reference& reference) {
    if (staged.version < reference.version) {
        return "release " + staged.Text() + " is older than " + reference.version.Text() + ", " +
               reference.what;
    }
    if (staged.version == reference.version && reference.id && *reference.id != staged.id) {
        return "release " + staged.Text() + " is another release than " +
               reference.version.Text() + " " + *reference.id + ", " + reference.what;
    }
    return std::nullopt;
}

}  // namespace Kestrin::Utilities::Releases
