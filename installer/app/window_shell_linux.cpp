#include "installer/app/window_shell.h"

namespace Kestrin::ClientInstaller {

// The window comes with the GTK shell; until then only the unattended mode runs.
std::shared_ptr<IShell> CreateWindowShell(int, char**, const WindowShellOptions&) {
    return nullptr;
}

}  // namespace Kestrin::ClientInstaller
