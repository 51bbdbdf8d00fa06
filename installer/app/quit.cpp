#include "installer_app/quit.h"

#include <unistd.h>

#include <cstdio>

#include "foundation/event_server.h"
#include "installer_app/context.h"
#include "installer_app/shell.h"
#include "telemetry/event_senders.h"

namespace Kestrin::ClientInstaller {

bool RequestQuit(Context* context) {
    if (context->signals.QuitBlocked()) {
        return false;
    }
    context->signals.CancelDownload();
    context->signals.CancelInstall();
    if (context->shell) {
        context->shell->HideWindow();
    }
    // Before the run is set up there is no event sender and no helper to end with.
    Context* run = context->run_set_up ? context : nullptr;
    Kestrin::Events::PostToMainThread([run] {
        Events::SendQuit(run);
        DrainEventsAndExit(run, 0);
    });
    return true;
}

void DrainEventsAndExit(Context* context, int status) {
    // A helper started for this run and not yet asked to leave would stay, as root, after the
    // run is gone (a failed check, a quit before the installation): ask it now.
    if (context != nullptr) {
        context->helper.AskToLeave();
    }
    if (context != nullptr && context->server_logger) {
        context->server_logger->Shutdown();
    }
    std::fflush(nullptr);
    // Static destructors would run while the run's workers still use what they destroy.
    _exit(status);
}

}  // namespace Kestrin::ClientInstaller
