#include "install_states.h"
#include "installer_app/constants.h"
#include "installer_app/page_messages.h"

namespace Kestrin::ClientInstaller {

void CancelledInstallState::Enter(StateControllerInterface*, Context& context) {
    context.helper.AskToLeave();
    SendMessageToJS(&context, Constants::kInstallResultPageMessage,
                    Constants::kInstallCancelledResult);
}

}  // namespace Kestrin::ClientInstaller
