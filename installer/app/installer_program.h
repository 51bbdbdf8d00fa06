#pragma once

#include "installer_thread.h"

namespace Kestrin::ClientInstaller {

// The Installer program: `first_state` is the run's initialize state.
int InstallerMain(int argc, char** argv, const InstallerThread::StateFactory& first_state);

}  // namespace Kestrin::ClientInstaller
