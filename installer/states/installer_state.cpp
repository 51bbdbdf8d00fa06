#include "installer_states/installer_state.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "installer_app/constants.h"
#include "installer_app/js_message_handler.h"

namespace Kestrin::ClientInstaller {

namespace {

constexpr auto kStartWait = std::chrono::seconds(1);

void ReportProgress(Context& context, const char* message, double done, int32_t total) {
    const double percent = total > 0 ? std::min(100.0, done / total * 100.0) : 100.0;
    JSMessageHandler::SendMessageToJS(&context, message, percent);
}

}  // namespace

void InstallerState::Step(StateControllerInterface*, Context& context) {
    if (context.js_message_handler) {
        context.js_message_handler->ProcessCallbackQueue();
    }
}

bool WaitForStartRequest(Context& context) {
    // Only a start request ends the wait early: a spurious wake-up must not start the run.
    std::unique_lock lock(context.start_mutex);
    return context.start_condition.wait_for(lock, kStartWait,
                                            [&context] { return context.start_requested.load(); });
}

void ReportDownloadProgress(Context& context) {
    ReportProgress(context, Constants::kDownloadProgressPageMessage, context.download_progress,
                   context.download_total);
}

void ReportInstallProgress(Context& context) {
    ReportProgress(context, Constants::kInstallProgressPageMessage, context.install_progress,
                   context.install_total);
}

}  // namespace Kestrin::ClientInstaller
