#pragma once

#include <string>

#include "foundation/release.h"

namespace Kestrin::CodeSign {

// Signs the file in place: a detached CMS signature over its bytes (an existing signature trailer
// is dropped first) by the certificate in `certificate_path` (PEM, optionally followed by its
// intermediate certificates) with the key in `key_path`. When `expected_team` is not empty the
// certificate must name that team. The file is replaced atomically and keeps its mode. Raises
// std::runtime_error with the reason.
void SignFile(const std::string& path, const std::string& certificate_path,
              const std::string& key_path, const std::string& expected_team = "");

// Seals the folder at `item_path` (a bundle, the kernel extension or an engine folder) as part of
// `release`: lists every file and folder below it ("foundation/seal.h") into its seal, inside a bundle or beside
// the folder, and signs the seal as SignFile does. An earlier seal is replaced. Raises
// std::runtime_error with the reason; a tree with a link or a special file cannot be sealed.
// Returns the seal's path.
std::string SealItem(const std::string& item_path, const std::string& certificate_path,
                     const std::string& key_path, const Utilities::Releases::Release& release,
                     const std::string& expected_team = "");

}  // namespace Kestrin::CodeSign
