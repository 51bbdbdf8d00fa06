/*
 * Turns failures and the quit action into telemetry events, with the common fields taken from the
 * run's context. The failure senders write to the local log before they call SendEvent, so the log
 * line does not depend on sending.
 */
#include "telemetry/event_senders.h"

#include "foundation/logging.h"

namespace Kestrin::ClientInstaller::Events {

ServerLogging::InstallerGeneralEventFields GeneralEventFields(const TelemetryContext& context) {
    // The arguments are matched by position and are all strings, so a swapped pair would compile
    // and mislabel the ids.
    return {context.device_id, context.session_id, ServerLogging::kInstallerVersion,
            context.suggested_device_id};
}

void SendDefinitionDownloadFail(TelemetryContext* context, const std::string& type,
                                DefinitionError code, const std::string& details) {
    // The log shows the same number that the event later carries as fail_reason, so the two can be
    // matched.
    const auto number = std::to_string(static_cast<std::int32_t>(code));
    Logging::log("Definition download failure: " + details + " type: " + type +
                 " error: " + number);
    SendEvent<ServerLogging::DefinitionDownloadFailEvent>(context, type, code, details);
}

void SendInternalDownloadFail(TelemetryContext* context, InternalError code,
                              const std::string& details) {
    const auto number = std::to_string(static_cast<std::int32_t>(code));
    Logging::log("Internal Download failure: " + number + " details: " + details);
    SendEvent<ServerLogging::InternalDownloadFailEvent>(context, code, details);
}

void SendInstallFail(TelemetryContext* context, const std::string& reason) {
    Logging::log("Install failure: " + reason);
    SendEvent<ServerLogging::InstallFailEvent>(context, reason);
}

void SendQuit(TelemetryContext* context) {
    SendEvent<ServerLogging::QuitEvent>(context);
}

}  // namespace Kestrin::ClientInstaller::Events
