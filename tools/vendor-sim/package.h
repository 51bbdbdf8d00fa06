#pragma once

#include <string>

namespace Kestrin::VendorSim {

// Writes the development product, unsealed, into `folder` (replaced when it exists): every item
// the Installer expects ("Tovi.app" with its login item, "ToviUninstaller.app", "tovi_s",
// "tovi_u", "vkd", "scannerlibs", the three launchd property lists, "IOKitVKAv.kext"), each
// executable the team's signed program. The build then seals the bundles and the engine's
// folders with `tovi-codesign seal`, as a vendor seals a release.
void WriteProduct(const std::string& folder);

// The product package: a zip archive of everything in the (sealed) product folder
// `productFolder`, its items at the top level, and "vkdb" when asked. `scratchPath` is a file the
// archive is built in; it is removed again.
std::string BuildPackage(const std::string& productFolder, const std::string& scratchPath,
                         bool withVkdb);

}  // namespace Kestrin::VendorSim
