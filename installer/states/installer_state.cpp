/*
 * Holds what the states share: a default Step that runs queued callbacks, the bounded wait for the
 * start request, and progress reports that turn the context's counters into a percentage for the
 * page.
 */
#include "installer_states/installer_state.h"

#include <algorithm>
#include <chrono>

#include "installer_app/constants.h"
#include "installer_app/page_messages.h"

namespace Kestrin::ClientInstaller {

namespace {

constexpr auto kStartWait = std::chrono::seconds(1);

void ReportProgress(Context& context, const char* message, double done, int32_t total) {
    // A total of zero gives 100 and avoids the division. The cap matters because progress can
    // overshoot: 6.01 of 6 would be 100.17 and is sent as 100.
    const double percent = total > 0 ? std::min(100.0, done / total * 100.0) : 100.0;
    SendMessageToJS(&context, message, percent);
}

}  // namespace

void InstallerState::Step(StateControllerInterface*, Context& context) {
    context.work_queue.ProcessCallbackQueue();
}

bool WaitForStartRequest(Context& context) {
    return context.signals.WaitForStart(kStartWait);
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
