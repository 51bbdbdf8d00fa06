#include "foundation/event_server.h"
#include "install_states.h"
#include "installer_app/constants.h"
#include "installer_app/js_message_handler.h"
#include "installer_app/shell.h"

namespace Kestrin::ClientInstaller {

std::shared_ptr<Communication::PathMessage> InstallFilesState::MakeRequest() const {
    return std::make_shared<Communication::RootInstallFilesMessage>();
}

void InstallFilesState::BeforeRequest(Context& context) {
    if (auto shell = context.shell) {
        Kestrin::Events::RunOnMainThread([&shell] { shell->SetClosable(false); });
    }
    context.quit_blocked = true;
    JSMessageHandler::SendMessageToJS(&context, Constants::kPhasePageMessage, "install");
}

}  // namespace Kestrin::ClientInstaller
