#include "installer_app/quit.h"

#include <unistd.h>

#include <cstdio>

#include "foundation/event_server.h"
#include "installer_app/context.h"
#include "installer_app/helper_connection.h"
#include "installer_app/shell.h"
#include "telemetry/event_senders.h"

namespace Kestrin::ClientInstaller {

bool RequestQuit(Context* context) {
    if (context->quit_blocked) {
        return false;
    }
    context->download_cancelled = true;
    context->install_cancelled = true;
    if (context->shell) {
        context->shell->HideWindow();
    }
    Kestrin::Events::PostToMainThread([context] {
        Events::SendQuit(context);
        DrainEventsAndExit(context, 0);
    });
    return true;
}

void DrainEventsAndExit(Context* context, int status) {
    // A helper started for this run and not yet asked to leave would stay, as root, after the
    // run is gone (a failed check, a quit before the installation): ask it now.
    if (context != nullptr && context->helper_communication) {
        AskConnectedHelperToLeave(*context->helper_communication);
    }
    if (context != nullptr && context->server_logger) {
        context->server_logger->Shutdown();
    }
    std::fflush(nullptr);
    // Static destructors would run while the run's workers still use what they destroy.
    _exit(status);
}

}  // namespace Kestrin::ClientInstaller
