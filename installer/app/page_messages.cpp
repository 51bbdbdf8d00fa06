/*
 * Passes page messages and the run's outcome to the shell on the main thread, or drops them when
 * there is no shell. The posted tasks hold copies, so they read neither the context nor the
 * caller's references later.
 */
#include "installer_app/page_messages.h"

#include "foundation/event_server.h"
#include "installer_app/context.h"
#include "installer_app/shell.h"

namespace Kestrin::ClientInstaller {

void SendMessageToJS(Context* context, const std::string& name, const nlohmann::json& value) {
    auto shell = context->shell;
    if (!shell) {
        return;
    }
    Kestrin::Events::PostToMainThread(
        [shell, name, value] { shell->SendPageMessage(name, value); });
}

void ReportOutcome(Context* context, const RunOutcome& outcome) {
    auto shell = context->shell;
    if (!shell) {
        return;
    }
    Kestrin::Events::PostToMainThread([shell, outcome] { shell->ShowOutcome(outcome); });
}

}  // namespace Kestrin::ClientInstaller
