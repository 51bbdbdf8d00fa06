#include "installer/app/constants.h"
#include "installer/app/js_message_handler.h"
#include "installer/states/install_states.h"

namespace Kestrin::ClientInstaller {

void CancelledInstallState::Enter(StateControllerInterface*, Context& context) {
    RequestHelperUninstall(context);
    JSMessageHandler::SendMessageToJS(&context, Constants::kInstallResultPageMessage,
                                      Constants::kInstallCancelledResult);
}

}  // namespace Kestrin::ClientInstaller
