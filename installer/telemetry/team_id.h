#pragma once

#include <string>

namespace Kestrin::Stats {

// Bundle identifiers of the platform maker's own software begin with this.
inline constexpr const char* kAppleBundlePrefix = "com.apple.";

// The signing team of the file at path, without checking the signature's
// validity; "" when the path names nothing or the file carries no team.
std::string TeamIdIfExists(const std::string& path);

}  // namespace Kestrin::Stats
