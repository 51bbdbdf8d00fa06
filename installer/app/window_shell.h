#pragma once

#include <memory>

#include "installer_app/shell.h"

namespace Kestrin::ClientInstaller {

struct WindowShellOptions {
    // Lets a test drive the window through the web engine's automation.
    bool automation = false;
};

// The Installer's window with its page, or null when this system cannot show one (no display).
// Call on the main thread before its main loop runs.
std::shared_ptr<IShell> CreateWindowShell(int argc, char** argv, const WindowShellOptions& options);

}  // namespace Kestrin::ClientInstaller
