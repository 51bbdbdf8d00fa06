#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A release of the product: a version that orders ("1.2.3", compared number by number, a
// missing number counting as 0) and the release's own identifier, which tells apart two builds
// that were ever given the same version. Written "VERSION ID", e.g. "1.2.3 tovi-1.2.3".
namespace Kestrin::Utilities::Releases {

class ReleaseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Version {
    std::vector<uint32_t> numbers;

    std::string Text() const;
    // Numerically, number by number; "1.2" equals "1.2.0".
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

struct Release {
    Version version;
    std::string id;

    // "VERSION ID"
    std::string Text() const;
    bool operator==(const Release& other) const {
        return version == other.version && id == other.id;
    }
};

// One to four numbers of up to nine digits, "." between them, no sign and no leading zero.
// Raises ReleaseError otherwise.
Version ParseVersion(std::string_view text);

// 1 to 64 letters, digits, ".", "_" or "-". Raises ReleaseError otherwise.
void CheckReleaseId(std::string_view id);

// "VERSION ID", as Text() writes it. Raises ReleaseError otherwise.
Release ParseRelease(std::string_view text);

}  // namespace Kestrin::Utilities::Releases
