#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "foundation/release.h"
#include "foundation/signature_trailer.h"

namespace Kestrin::CodeSign {

// Where a signature's RFC 3161 timestamp comes from: an authority over HTTP(S) (the vendor's, or
// tovi-tsa), a local authority's own certificate and key (the development authority), or
// nowhere, which leaves the signature unstamped: valid only while its certificate is.
struct Timestamping {
    std::string url;
    std::string certificate_path;
    std::string key_path;
    // A local authority stamps with this time instead of the clock's (tests only).
    std::optional<time_t> time;

    bool empty() const { return url.empty() && certificate_path.empty(); }
};

// Signs the file in place as `kind`: a detached CMS signature over its bytes (an existing
// signature trailer is dropped first) by the certificate in `certificate_path` (PEM, optionally
// followed by its intermediate certificates) with the key in `key_path`, stamped as
// `timestamping` says. When `expected_team` is not empty the certificate must name that team.
// The file is replaced atomically and keeps its mode. Raises std::runtime_error with the reason.
void SignFile(const std::string& path, const std::string& certificate_path,
              const std::string& key_path, const std::string& expected_team = "",
              Utilities::File::SignatureKind kind = Utilities::File::SignatureKind::kProgram,
              const Timestamping& timestamping = {});

// Seals the folder at `item_path` (a bundle, the kernel extension or an engine folder) as part of
// `release`: lists every file and folder below it ("foundation/seal.h") into its seal, inside a
// bundle or beside the folder, and signs the seal as SignFile does, as a seal. An earlier seal is
// replaced. Raises std::runtime_error with the reason; a tree with a link or a special file cannot
// be sealed. Returns the seal's path.
std::string SealItem(const std::string& item_path, const std::string& certificate_path,
                     const std::string& key_path, const Utilities::Releases::Release& release,
                     const std::string& expected_team = "", const Timestamping& timestamping = {});

}  // namespace Kestrin::CodeSign
