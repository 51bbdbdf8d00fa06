#pragma once

#include <string>

namespace Kestrin::VendorSim {

// The product package: a zip archive with every item the Installer expects
// at its top level ("Tovi.app", "ToviUninstaller.app", "tovi_s", "tovi_u",
// "vkd", "scannerlibs", the three launchd property lists, "IOKitVKAv.kext",
// and "vkdb" when asked). `scratchPath` is a file the archive is built in;
// it is removed again.
std::string BuildPackage(const std::string& scratchPath, bool withVkdb);

}  // namespace Kestrin::VendorSim
