/*
 * Opens the install phase: before the files request goes to the helper, the window is locked
 * against closing and quitting and the page is told the phase.
 */
#include "foundation/event_server.h"
#include "install_states.h"
#include "installer_app/constants.h"
#include "installer_app/page_messages.h"
#include "installer_app/shell.h"

namespace Kestrin::ClientInstaller {

std::shared_ptr<Communication::PathMessage> InstallFilesState::MakeRequest() const {
    return std::make_shared<Communication::RootInstallFilesMessage>();
}

void InstallFilesState::BeforeRequest(Context& context) {
    // A run without a shell skips just this step; quitting is still blocked and the page still
    // told.
    if (auto shell = context.shell) {
        Kestrin::Events::RunOnMainThread([&shell] { shell->SetClosable(false); });
    }
    context.signals.SetQuitBlocked(true);
    SendMessageToJS(&context, Constants::kPhasePageMessage, "install");
}

}  // namespace Kestrin::ClientInstaller
