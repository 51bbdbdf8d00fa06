#pragma once

namespace Kestrin::ClientInstallerHelper {

// The whole life of the helper: serve the Installer on its socket until told to remove itself.
// Returns 0 when it cannot start; otherwise the process ends from one of its threads, always
// with status 0.
int HelperMain(int argc, char** argv);

}  // namespace Kestrin::ClientInstallerHelper
