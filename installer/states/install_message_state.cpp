#include <exception>

#include "foundation/logging.h"
#include "install_states.h"
#include "installer_app/helper_connection.h"

namespace Kestrin::ClientInstaller {

void InstallMessageState::Enter(StateControllerInterface* controller, Context& context) {
    BeforeRequest(context);
    if (context.install_cancelled) {
        controller->SetState(std::make_shared<CancelledInstallState>());
        return;
    }
    auto request = MakeRequest();
    request->path_ = context.staging_dir;
    if (auto connection = context.helper_communication) {
        try {
            connection->SendInstallRequest(request);
        } catch (const std::exception& error) {
            // The helper went away; the completion check reports what did not arrive.
            Logging::log("Install request ", request->get_id(), " not sent: ", error.what());
        }
    }
    AddProgress(context.install_progress, 1.0);
    ReportInstallProgress(context);
    controller->NextState();
}

void RequestHelperUninstall(Context& context) {
    if (auto connection = context.helper_communication) {
        try {
            connection->UninstallHelper();
        } catch (const std::exception& error) {
            Logging::log("Uninstall request not sent: ", error.what());
        }
    }
}

}  // namespace Kestrin::ClientInstaller
