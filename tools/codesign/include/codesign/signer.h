#pragma once

#include <string>

namespace Kestrin::CodeSign {

// Signs the file in place: a detached CMS signature over its bytes (an existing signature trailer
// is dropped first) by the certificate in `certificate_path` (PEM, optionally followed by its
// intermediate certificates) with the key in `key_path`. When `expected_team` is not empty the
// certificate must name that team. The file is replaced atomically and keeps its mode. Raises
// std::runtime_error with the reason.
void SignFile(const std::string& path, const std::string& certificate_path,
              const std::string& key_path, const std::string& expected_team = "");

}  // namespace Kestrin::CodeSign
