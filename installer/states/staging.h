#pragma once

#include "installer_app/context.h"

namespace Kestrin::ClientInstaller {

// Makes the run's staging directory hold what the installed product takes from the Installer
// before anything is downloaded: the directory itself, and the settings store "st" with the
// run's session, device and suggested device identifiers. A new attempt calls it again on the
// emptied directory. Raises what the file system and the store raise.
void PrepareStagingDirectory(Context& context);

}  // namespace Kestrin::ClientInstaller
