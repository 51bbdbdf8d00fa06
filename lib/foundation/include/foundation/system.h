#pragma once

#include <string>

namespace Kestrin::Utilities::System {

// The machine's hardware identifier as an upper-case 8-4-4-4-12 UUID, or ""
// when the machine has none that can be read.
std::string GetMachineId();

}  // namespace Kestrin::Utilities::System
