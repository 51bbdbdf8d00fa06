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

void ReportStall(Context* context, uint64_t idle_ms, const std::string& host) {
    auto shell = context->shell;
    if (!shell) {
        return;
    }
    Kestrin::Events::PostToMainThread(
        [shell, seconds = idle_ms / 1000, host] { shell->ShowStall(seconds, host); });
}

void ReportBytes(Context* context, uint64_t done, uint64_t total) {
    auto shell = context->shell;
    if (!shell) {
        return;
    }
    Kestrin::Events::PostToMainThread([shell, done, total] { shell->ShowBytes(done, total); });
}

void ReportOutcome(Context* context, const RunOutcome& outcome) {
    auto shell = context->shell;
    if (!shell) {
        return;
    }
    Kestrin::Events::PostToMainThread([shell, outcome] { shell->ShowOutcome(outcome); });
}

}  // namespace Kestrin::ClientInstaller
