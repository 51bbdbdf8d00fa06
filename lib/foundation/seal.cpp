/*
 * Converts a manifest to and from the line-based text of a seal and finds the first point where
 * two manifests differ. Entries have to be in ascending path order throughout: Sort establishes
 * it, Serialize keeps the order it is given, Parse refuses any other, and FirstDifference relies
 * on it to walk both lists side by side. Parse accepts one spelling for each value and reports the
 * offending line in a SealError.
 */
#include "foundation/seal.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace Kestrin::Utilities::Seal {

namespace {

constexpr std::string_view kHeader = "tovi-seal 2";
constexpr std::string_view kFirstHeader = "tovi-seal 1";
constexpr std::string_view kReleasePrefix = "release ";
constexpr std::string_view kKindPrefix = "kind ";
constexpr std::string_view kItemPrefix = "item ";
// Lines before the entries: the format, the release, the kind, the item.
constexpr size_t kHeadLines = 4;
constexpr std::string_view kFolderPrefix = "folder ";
constexpr std::string_view kFilePrefix = "file ";
constexpr std::string_view kBundleSeal = "Contents/Seal";
constexpr size_t kDigestLength = 64;

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Decides where the seal lies: inside a bundle, but beside a plain folder.
bool IsBundle(std::string_view item) {
    return EndsWith(item, ".app") || EndsWith(item, ".kext");
}

// A relative path of sealable names: no empty, "." or ".." component.
bool PlainRelativePath(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    // The bound includes path.size() so that a trailing slash yields an empty last name. "a/" is
    // refused that way, and "/a" by its empty first name.
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (!SealableName(path.substr(start, end - start))) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Capitals are refused because digests are later compared as text, where "AB" and "ab" would
// differ.
bool LowerHex(std::string_view text) {
    return text.size() == kDigestLength &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The line number counts from 1; it is 0 only when the whole text is empty.
[[noreturn]] void Malformed(size_t line, const std::string& what) {
    throw SealError("not a seal: line " + std::to_string(line) + ": " + what);
}

// "file SIZE x|- SHA256 PATH"
Entry ParseFile(std::string_view rest, size_t line) {
    Entry entry;
    const auto size_end = rest.find(' ');
    const auto size_text = rest.substr(0, size_end);
    const auto [end, error] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), entry.size);
    // A missing space has to be caught before the prefix is removed, since npos + 1 wraps to zero
    // and nothing would be cut off. Leading zeros are refused, so 12 cannot also be written 012.
    if (size_end == std::string_view::npos || size_text.empty() || error != std::errc() ||
        end != size_text.data() + size_text.size() || (size_text.size() > 1 && size_text[0] == '0')) {
        Malformed(line, "a file's size");
    }
    rest.remove_prefix(size_end + 1);
    if (rest.size() < 2 || (rest[0] != 'x' && rest[0] != '-') || rest[1] != ' ') {
        Malformed(line, "a file's executable mark");
    }
    entry.executable = rest[0] == 'x';
    rest.remove_prefix(2);
    // The size test comes first because it makes the index of the space valid: with 64 digits,
    // that is position 64. An empty path gets through here and is refused by Parse.
    if (rest.size() < kDigestLength + 1 || !LowerHex(rest.substr(0, kDigestLength)) ||
        rest[kDigestLength] != ' ') {
        Malformed(line, "a file's digest");
    }
    entry.sha256 = std::string(rest.substr(0, kDigestLength));
    entry.path = std::string(rest.substr(kDigestLength + 1));
    return entry;
}

}  // namespace

bool Entry::operator==(const Entry& other) const {
    return std::tie(path, folder, size, executable, sha256) ==
           std::tie(other.path, other.folder, other.size, other.executable, other.sha256);
}

// Compares whole paths byte by byte, not folder by folder. "a-b" sorts before "a/b" because '-' is
// below '/', so a folder's contents need not follow it directly.
void Manifest::Sort() {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

// The path is relative to the folder that holds the item: "Tovi.app" gives
// "Tovi.app/Contents/Seal", and "tools" gives "tools.seal".
std::string SealPathFor(const std::string& item) {
    return IsBundle(item) ? item + "/" + std::string(kBundleSeal) : item + ".seal";
}

// The same seal seen from inside the item, for leaving it out of a recorded tree. It is empty for
// a plain folder, whose seal lies outside the tree.
std::string InnerSealPath(const std::string& item) {
    return IsBundle(item) ? std::string(kBundleSeal) : "";
}

std::string KindOf(const std::string& item) {
    if (EndsWith(item, ".app")) {
        return "application";
    }
    return EndsWith(item, ".kext") ? "kernel-extension" : "folder";
}

// A line break would split an entry's line and a slash would add a path level. The explicit length
// of 3 keeps the zero byte in the searched set, which would otherwise end at it.
bool SealableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\n\0", 3)) == std::string_view::npos;
}

// Neither sorts nor checks: with unsorted entries or a name that SealableName refuses, the result
// would not parse again.
std::string Serialize(const Manifest& manifest) {
    std::string text;
    text.append(kHeader).append("\n");
    text.append(kReleasePrefix).append(manifest.release.Text()).append("\n");
    text.append(kKindPrefix).append(KindOf(manifest.item)).append("\n");
    text.append(kItemPrefix).append(manifest.item).append("\n");
    for (const auto& entry : manifest.entries) {
        if (entry.folder) {
            text.append(kFolderPrefix).append(entry.path).append("\n");
        } else {
            text.append(kFilePrefix)
                .append(std::to_string(entry.size))
                .append(entry.executable ? " x " : " - ")
                .append(entry.sha256)
                .append(" ")
                .append(entry.path)
                .append("\n");
        }
    }
    return text;
}

// The first four lines are recognised by their position, all later ones by their prefix. Each line
// must end with a line break, the last one included, so a text cut off within a line is refused.
Manifest Parse(std::string_view text) {
    Manifest manifest;
    // A view into the caller's text. It stays valid while the loop runs, because removing a prefix
    // moves only the view and not the characters.
    std::string_view kind;
    size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            Malformed(line_number, "the text does not end with a line break");
        }
        const auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line_number == 1) {
            if (line == kFirstHeader) {
                Malformed(line_number, "a seal of the first format, which names no release");
            }
            if (line != kHeader) {
                Malformed(line_number, "not a seal of this kind");
            }
            continue;
        }
        if (line_number == 2) {
            if (line.substr(0, kReleasePrefix.size()) != kReleasePrefix) {
                Malformed(line_number, "no release");
            }
            try {
                manifest.release = Releases::ParseRelease(line.substr(kReleasePrefix.size()));
            } catch (const Releases::ReleaseError& error) {
                Malformed(line_number, error.what());
            }
            continue;
        }
        if (line_number == 3) {
            if (line.substr(0, kKindPrefix.size()) != kKindPrefix) {
                Malformed(line_number, "no kind");
            }
            kind = line.substr(kKindPrefix.size());
            continue;
        }
        if (line_number == kHeadLines) {
            if (line.substr(0, kItemPrefix.size()) != kItemPrefix ||
                !SealableName(line.substr(kItemPrefix.size()))) {
                Malformed(line_number, "the item's name");
            }
            manifest.item = std::string(line.substr(kItemPrefix.size()));
            // The kind comes a line before the name it depends on, so it can be checked only now.
            // "kind folder" followed by "item Tovi.app" is refused.
            if (kind != KindOf(manifest.item)) {
                Malformed(line_number, manifest.item + " is not of the kind " + std::string(kind));
            }
            continue;
        }
        Entry entry;
        if (line.substr(0, kFolderPrefix.size()) == kFolderPrefix) {
            // Size, digest and executable mark keep their defaults, as they do for a folder
            // recorded from disk, so the two compare equal.
            entry.folder = true;
            entry.path = std::string(line.substr(kFolderPrefix.size()));
        } else if (line.substr(0, kFilePrefix.size()) == kFilePrefix) {
            entry = ParseFile(line.substr(kFilePrefix.size()), line_number);
        } else {
            Malformed(line_number, "neither a folder nor a file");
        }
        if (!PlainRelativePath(entry.path)) {
            Malformed(line_number, "a path that is not plain and relative");
        }
        // Strictly ascending order also rules out duplicates: after "b", both "a" and a second "b"
        // are refused.
        if (!manifest.entries.empty() && !(manifest.entries.back().path < entry.path)) {
            Malformed(line_number, "paths out of order or repeated");
        }
        manifest.entries.push_back(std::move(entry));
    }
    // An accepted item name is never empty, so an empty one means the text ended before the fourth
    // line.
    if (manifest.item.empty()) {
        Malformed(line_number, "no item");
    }
    return manifest;
}

// Advances through both lists together, and the smaller path is the one the other list lacks. With
// a, c sealed and a, b, c found, the second step compares c with b and reports that b is not
// sealed. The releases are not compared.
std::optional<std::string> FirstDifference(const Manifest& sealed, const Manifest& found) {
    if (sealed.item != found.item) {
        return "the seal is " + sealed.item + "'s";
    }
    auto want = sealed.entries.begin();
    auto have = found.entries.begin();
    while (want != sealed.entries.end() || have != found.entries.end()) {
        // When the found list has ended, the loop condition guarantees that a sealed entry is
        // left, so `want` may be read.
        if (have == found.entries.end() || (want != sealed.entries.end() && want->path < have->path)) {
            return want->path + " is missing";
        }
        if (want == sealed.entries.end() || have->path < want->path) {
            return have->path + " is not sealed";
        }
        if (want->folder != have->folder) {
            return have->path + (have->folder ? " is a folder, sealed as a file"
                                              : " is a file, sealed as a folder");
        }
        if (want->size != have->size) {
            return have->path + " has " + std::to_string(have->size) + " bytes, sealed with " +
                   std::to_string(want->size);
        }
        if (want->sha256 != have->sha256) {
            return have->path + " was altered";
        }
        if (want->executable != have->executable) {
            return have->path + (have->executable ? " is executable, sealed as not executable"
                                                  : " is not executable, sealed as executable");
        }
        ++want;
        ++have;
    }
    return std::nullopt;
}

}  // namespace Kestrin::Utilities::Seal
