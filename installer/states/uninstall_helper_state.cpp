#include <chrono>
#include <mutex>

#include "install_states.h"

namespace Kestrin::ClientInstaller {

namespace {

constexpr auto kAcknowledgementWait = std::chrono::seconds(120);

}  // namespace

void UninstallHelperState::Enter(StateControllerInterface* controller, Context& context) {
    {
        // An acknowledgement left from an earlier, abandoned attempt must not end this wait:
        // the completion check would then run while the helper still installs.
        std::lock_guard lock(context.helper_reply_mutex);
        context.helper_replied = false;
    }
    RequestHelperUninstall(context);
    {
        std::unique_lock lock(context.helper_reply_mutex);
        context.helper_reply_condition.wait_for(
            lock, kAcknowledgementWait, [&context] { return context.helper_replied.load(); });
    }
    AddProgress(context.install_progress, 1.0);
    ReportInstallProgress(context);
    controller->NextState();
}

}  // namespace Kestrin::ClientInstaller
