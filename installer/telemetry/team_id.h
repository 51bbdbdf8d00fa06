#pragma once

#include <string>

namespace Kestrin::Stats {

// The signing team of the file at path, without checking the signature's
// validity; "" when the path names nothing or the file carries no team.
std::string TeamIdIfExists(const std::string& path);

}  // namespace Kestrin::Stats
