/*
 * Ends a cancelled installation: asks the helper to leave, then reports the outcome as
 * InstallCancelled.
 */
#include "install_states.h"
#include "installer_app/page_messages.h"

namespace Kestrin::ClientInstaller {

void CancelledInstallState::Enter(StateControllerInterface*, Context& context) {
    context.helper.AskToLeave();
    ReportOutcome(&context, {RunOutcome::Kind::InstallCancelled});
}

}  // namespace Kestrin::ClientInstaller
