#include "install_states.h"
#include "installer_app/constants.h"
#include "installer_app/js_message_handler.h"

namespace Kestrin::ClientInstaller {

void CancelledInstallState::Enter(StateControllerInterface*, Context& context) {
    RequestHelperUninstall(context);
    JSMessageHandler::SendMessageToJS(&context, Constants::kInstallResultPageMessage,
                                      Constants::kInstallCancelledResult);
}

}  // namespace Kestrin::ClientInstaller
