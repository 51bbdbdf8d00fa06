#pragma once

#include <nlohmann/json.hpp>

namespace Kestrin::ClientInstaller::BrowserExtensions {

// The answer of "arebrowserextsinstalled": one key per browser of this platform that the user
// has ("chrome", and the platform's others), true when one of its profiles carries the product's
// extension, false when none does. A browser the user does not have, or whose profiles cannot be
// read, is left out.
nlohmann::json Probe();

}  // namespace Kestrin::ClientInstaller::BrowserExtensions
