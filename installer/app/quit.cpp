#include "installer_app/quit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <exception>
#include <system_error>
#include <thread>

#include "foundation/event_server.h"
#include "foundation/logging.h"
#include "installer_app/context.h"
#include "installer_app/json_lines.h"
#include "installer_app/run_outcome.h"
#include "installer_app/shell.h"
#include "installer_app/user_files.h"
#include "telemetry/event_senders.h"
#include "telemetry/server_logger.h"

namespace Kestrin::ClientInstaller {

namespace {

// What ending takes: the helper's acknowledgement, the event service. Never on the main thread.
[[noreturn]] void FinishRun(Context* context, int status) {
    if (context != nullptr) {
        // A helper started for this run and not yet asked to leave would stay, as root, after
        // the run is gone (a failed check, a quit before the installation).
        context->helper.AskToLeave();
        if (context->server_logger) {
            context->server_logger->Shutdown();
        }
        // The helper is done with the staging folder (or was never given it): nothing of the
        // run stays in "/tmp", whatever its outcome. Last, since the run's workers go on until
        // the process ends and one may still write there while the events are sent; for good,
        // since one may be making it anew for a retry (a failed download's next attempt).
        if (!context->staging_dir.empty()) {
            try {
                UserFiles::RemoveStagingDirectory(context->staging_dir);
            } catch (const std::exception& error) {
                Logging::log("Staging folder not removed: ", error.what());
            }
        }
    }
    // A run that ends with no outcome of its own (a quit, a failed set-up) still ends its JSON
    // lines with one.
    JsonLines::EnsureOutcome(status, ExitCode::IsQuit(status)
                                         ? "The installation was stopped."
                                         : "The installation ended unexpectedly.");
    // Rotates the log into its collection, as a normal exit would.
    Logging::EndLog();
    std::fflush(nullptr);
    // Static destructors would run while the run's workers still use what they destroy.
    _exit(status);
}

}  // namespace

bool RequestQuit(Context* context, int status) {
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
    Events::SendQuit(run);
    EndRun(run, status);
    return true;
}

void EndRun(Context* context, int status) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        return;
    }
    if (context != nullptr && context->shell) {
        Kestrin::Events::PostToMainThread([shell = context->shell] { shell->HideWindow(); });
    }
    try {
        std::thread([context, status] { FinishRun(context, status); }).detach();
    } catch (const std::system_error&) {
        FinishRun(context, status);
    }
}

}  // namespace Kestrin::ClientInstaller
