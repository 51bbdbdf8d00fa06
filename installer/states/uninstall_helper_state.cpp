#include "install_states.h"

namespace Kestrin::ClientInstaller {

void UninstallHelperState::Enter(StateControllerInterface* controller, Context& context) {
    // The helper acknowledges once it has carried out the requests before this one, so the
    // completion check runs after them. Without an acknowledgement the run goes on all the same.
    context.helper.AskToLeave();
    AddProgress(context.install_progress, 1.0);
    ReportInstallProgress(context);
    controller->NextState();
}

}  // namespace Kestrin::ClientInstaller
