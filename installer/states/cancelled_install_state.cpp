#include "installer/states/install_states.h"

namespace Kestrin::ClientInstaller {

void CancelledInstallState::Enter(StateControllerInterface*, Context& context) {
    RequestHelperUninstall(context);
}

}  // namespace Kestrin::ClientInstaller
