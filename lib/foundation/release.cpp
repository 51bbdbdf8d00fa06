/*
 * Turns text such as "1.4.2 beta-7" into a version and an identifier, writes them back, and orders
 * versions number by number. ParseRelease hands the part before the first space to ParseVersion
 * and the rest to CheckReleaseId. Whatever breaks the form is refused with a ReleaseError, never
 * repaired.
 */
#include "foundation/release.h"

#include <algorithm>
#include <charconv>

namespace Kestrin::Utilities::Releases {

namespace {

constexpr size_t kMaxNumbers = 4;
// Nine digits reach at most 999999999, which fits a uint32_t, so an accepted piece cannot
// overflow.
constexpr size_t kMaxDigits = 9;
constexpr size_t kMaxIdLength = 64;

}  // namespace

std::string Version::Text() const {
    std::string text;
    for (const auto number : numbers) {
        text.append(text.empty() ? "" : ".").append(std::to_string(number));
    }
    return text;
}

// A missing number counts as zero: 1.2 compares equal to 1.2.0, and 1.10 is above 1.9 because 10
// and 9 are compared as numbers.
std::strong_ordering Version::operator<=>(const Version& other) const {
    for (size_t i = 0; i < std::max(numbers.size(), other.numbers.size()); ++i) {
        const uint32_t mine = i < numbers.size() ? numbers[i] : 0;
        const uint32_t theirs = i < other.numbers.size() ? other.numbers[i] : 0;
        if (mine != theirs) {
            return mine <=> theirs;
        }
    }
    return std::strong_ordering::equal;
}

std::string Release::Text() const {
    return version.Text() + " " + id;
}

Version ParseVersion(std::string_view text) {
    Version version;
    // The bound includes text.size() so that empty text and a trailing dot still yield an empty
    // piece, which is refused. In "1.2." the last round starts at 4, the size.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('.', start), text.size());
        const auto piece = text.substr(start, end - start);
        uint32_t number = 0;
        const auto [last, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        if (piece.empty() || piece.size() > kMaxDigits || error != std::errc() ||
            last != piece.data() + piece.size() || (piece.size() > 1 && piece[0] == '0') ||
            version.numbers.size() == kMaxNumbers) {
            throw ReleaseError("not a version: \"" + std::string(text) + "\"");
        }
        version.numbers.push_back(number);
        start = end + 1;
    }
    return version;
}

void CheckReleaseId(std::string_view id) {
    const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
    if (id.empty() || id.size() > kMaxIdLength || !plain) {
        throw ReleaseError("not a release identifier: \"" + std::string(id) + "\"");
    }
}

// Further spaces stay in the identifier, where CheckReleaseId refuses them.
Release ParseRelease(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) {
        throw ReleaseError("not a release: \"" + std::string(text) + "\"");
    }
    Release release{ParseVersion(text.substr(0, space)), std::string(text.substr(space + 1))};
    CheckReleaseId(release.id);
    return release;
}

}  // namespace Kestrin::Utilities::Releases
