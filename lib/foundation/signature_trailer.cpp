/*
 * Reads and writes the footer that ends a signed file, and maps signature kinds to their OIDs and
 * names. The file holds content, signature and footer in that order, and the footer is the
 * signature's size in four little-endian bytes followed by the magic. ParseSignatureFooter and
 * MakeSignatureFooter must therefore change together. The kind lookups in both directions scan one
 * table.
 */
#include "foundation/signature_trailer.h"

#include <algorithm>
#include <stdexcept>

namespace Kestrin::Utilities::File {
namespace {

struct KindEntry {
    SignatureKind kind;
    std::string_view oid;
    std::string_view name;
};
// A kind without a row here makes SignatureKindOid and SignatureKindName throw. The reverse
// lookups return the first match, so OIDs and names must be unique.
constexpr KindEntry kKinds[] = {
    {SignatureKind::kProgram, kProgramSignatureOid, "program"},
    {SignatureKind::kSeal, kSealSignatureOid, "seal"},
    {SignatureKind::kReleaseFile, kReleaseFileSignatureOid, "release"},
};

const KindEntry& EntryOf(SignatureKind kind) {
    for (const auto& entry : kKinds) {
        if (entry.kind == kind) {
            return entry;
        }
    }
    throw std::invalid_argument("unknown signature kind");
}

}  // namespace

std::string_view SignatureKindOid(SignatureKind kind) {
    return EntryOf(kind).oid;
}

std::optional<SignatureKind> SignatureKindOfOid(std::string_view oid) {
    for (const auto& entry : kKinds) {
        if (entry.oid == oid) {
            return entry.kind;
        }
    }
    return std::nullopt;
}

std::string_view SignatureKindName(SignatureKind kind) {
    return EntryOf(kind).name;
}

std::optional<SignatureKind> SignatureKindNamed(std::string_view name) {
    for (const auto& entry : kKinds) {
        if (entry.name == name) {
            return entry.kind;
        }
    }
    return std::nullopt;
}

std::optional<SignatureTrailer> ParseSignatureFooter(uint64_t file_size,
                                                     const unsigned char* footer,
                                                     size_t footer_size) {
    // A file shorter than the footer is turned away first, so the subtractions below cannot wrap
    // around.
    if (footer == nullptr || file_size < kSignatureFooterSize ||
        footer_size != kSignatureFooterSize) {
        return std::nullopt;
    }
    if (!std::equal(kSignatureMagic.begin(), kSignatureMagic.end(), footer + 4)) {
        return std::nullopt;
    }
    // Bytes 00 02 00 00 give 2 << 8, which is 512; in a file of 10000 bytes the offset is then
    // 9488 less the footer size.
    const uint64_t signature_size =
        static_cast<uint64_t>(footer[0]) | static_cast<uint64_t>(footer[1]) << 8 |
        static_cast<uint64_t>(footer[2]) << 16 | static_cast<uint64_t>(footer[3]) << 24;
    if (signature_size == 0 || signature_size > kMaxSignatureSize ||
        signature_size > file_size - kSignatureFooterSize) {
        return std::nullopt;
    }
    return SignatureTrailer{file_size - kSignatureFooterSize - signature_size, signature_size};
}

std::vector<unsigned char> MakeSignatureFooter(size_t signature_size) {
    if (signature_size == 0 || signature_size > kMaxSignatureSize) {
        throw std::length_error("signature size out of range");
    }
    std::vector<unsigned char> footer;
    footer.reserve(kSignatureFooterSize);
    // The lowest byte goes first: 300 is 0x12c and becomes 2c 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) {
        footer.push_back(static_cast<unsigned char>(signature_size >> shift));
    }
    footer.insert(footer.end(), kSignatureMagic.begin(), kSignatureMagic.end());
    return footer;
}

}  // namespace Kestrin::Utilities::File
