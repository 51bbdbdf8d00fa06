#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Layout of a signed file: the signed bytes, a DER-encoded detached CMS signature over them, the
// signature's length (4 bytes, little-endian) and a fixed magic.
//
// The CMS signedData has one signer, whose signed attributes carry what the signature is for as
// the content type (the contentType attribute, equal to the eContentType): a program, a seal or
// the release file. Its unsigned attributes may carry one RFC 3161 timestamp token
// (id-aa-timeStampToken) over the SHA-256 of the signer's signature value.
namespace Kestrin::Utilities::File {

// "01" signatures named no kind and carried no timestamp; they read as unsigned.
inline constexpr std::string_view kSignatureMagic = "KESTRINSIG02";
inline constexpr size_t kSignatureFooterSize = 4 + kSignatureMagic.size();
// Far above any certificate chain a signer sends; anything larger is not a signature of ours.
inline constexpr size_t kMaxSignatureSize = 256 * 1024;

// What a signature vouches for. A signature of one kind is never accepted as another.
enum class SignatureKind { kProgram, kSeal, kReleaseFile };

// The content type each kind is signed as: arcs below a UUID-derived OID (2.25, ITU-T X.667).
inline constexpr std::string_view kSignatureOidRoot =
    "2.25.240165744118087445086125775896726404354";
inline constexpr std::string_view kProgramSignatureOid =
    "2.25.240165744118087445086125775896726404354.1.1";
inline constexpr std::string_view kSealSignatureOid =
    "2.25.240165744118087445086125775896726404354.1.2";
inline constexpr std::string_view kReleaseFileSignatureOid =
    "2.25.240165744118087445086125775896726404354.1.3";

std::string_view SignatureKindOid(SignatureKind kind);
std::optional<SignatureKind> SignatureKindOfOid(std::string_view oid);
// "program", "seal", "release": the words the signing tool takes.
std::string_view SignatureKindName(SignatureKind kind);
std::optional<SignatureKind> SignatureKindNamed(std::string_view name);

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
