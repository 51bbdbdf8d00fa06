/*
 * Carries out one install step for the derived states: their hook runs, the cancel flag is
 * checked, their request is sent and the run moves on.
 */
#include <exception>

#include "foundation/logging.h"
#include "install_states.h"

namespace Kestrin::ClientInstaller {

void InstallMessageState::Enter(StateControllerInterface* controller, Context& context) {
    BeforeRequest(context);
    // Checked after the hook, so a cancel that arrived while it ran still stops this step before
    // its request is sent.
    if (context.signals.InstallCancelled()) {
        controller->SetState(std::make_shared<CancelledInstallState>());
        return;
    }
    auto request = MakeRequest();
    request->path_ = context.staging_dir;
    try {
        context.helper.SendInstallRequest(request);
    } catch (const std::exception& error) {
        // The helper went away; the completion check reports what did not arrive.
        Logging::log("Install request ", request->get_id(), " not sent: ", error.what());
    }
    // A request that could not be sent counts as a full step too, so the bar keeps pace with the
    // plan.
    AddProgress(context.install_progress, 1.0);
    ReportInstallProgress(context);
    controller->NextState();
}

}  // namespace Kestrin::ClientInstaller
