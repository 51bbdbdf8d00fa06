#pragma once

#include <string>

namespace Kestrin::Utilities::Guid {

// A new random (version 4) identifier: 36 lower-case characters, 8-4-4-4-12.
// Raises boost::uuids::entropy_error when the system's random source fails.
std::string GenerateGuidString();

}  // namespace Kestrin::Utilities::Guid
