#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Layout of a signed executable: the signed bytes, a DER-encoded detached CMS signature over
// them, the signature's length (4 bytes, little-endian) and a fixed magic.
namespace Kestrin::Utilities::File {

inline constexpr std::string_view kSignatureMagic = "KESTRINSIG01";
inline constexpr size_t kSignatureFooterSize = 4 + kSignatureMagic.size();
// Far above any certificate chain a signer sends; anything larger is not a signature of ours.
inline constexpr size_t kMaxSignatureSize = 256 * 1024;

struct SignatureTrailer {
    uint64_t content_size;    // signed bytes at the start of the file
    uint64_t signature_size;  // CMS bytes right after them
};

// Locates the trailer from the file's size and its last bytes (`footer`, all of them when the
// file is shorter than a footer). Nothing when the file carries no well-formed trailer.
std::optional<SignatureTrailer> ParseSignatureFooter(uint64_t file_size,
                                                     const unsigned char* footer,
                                                     size_t footer_size);

// The footer that follows a signature of `signature_size` bytes.
std::vector<unsigned char> MakeSignatureFooter(size_t signature_size);

}  // namespace Kestrin::Utilities::File
