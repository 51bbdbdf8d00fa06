#pragma once

#include <chrono>

namespace Kestrin::ClientInstallerHelper {

// How long a helper waits for its Installer (any admitted peer, when nobody registered it) to
// connect before it leaves by itself.
inline constexpr std::chrono::seconds kIdleBound{30};

// The whole life of the helper: serve the Installer on its socket until told to remove itself,
// or until the Installer that registered it ends (it leaves within a moment). Returns 0 when it
// cannot start; otherwise the process ends from one of its threads, always with status 0.
int HelperMain(int argc, char** argv);

}  // namespace Kestrin::ClientInstallerHelper
