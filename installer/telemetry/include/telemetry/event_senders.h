#pragma once

#include <memory>
#include <string>
#include <utility>

#include "telemetry/event_errors.h"
#include "telemetry/events.h"
#include "telemetry/server_logger.h"
#include "telemetry/telemetry_context.h"

namespace Kestrin::ClientInstaller::Events {

// The general fields from the context's identifiers at the moment of sending.
ServerLogging::InstallerGeneralEventFields GeneralEventFields(const TelemetryContext& context);

// Hands one event to the run's logger; returns at once and never fails. Nothing
// is sent while the run has no logger.
template <typename Event, typename... Arguments>
void SendEvent(TelemetryContext* context, Arguments&&... arguments) {
    if (context == nullptr || !context->server_logger) {
        return;
    }
    auto event = std::make_shared<Event>(GeneralEventFields(*context),
                                         std::forward<Arguments>(arguments)...);
    context->server_logger->SendMessage(std::move(event));
}

void SendDefinitionDownloadFail(TelemetryContext* context, const std::string& type,
                                DefinitionError code, const std::string& details);
void SendInternalDownloadFail(TelemetryContext* context, InternalError code,
                              const std::string& details);
void SendInstallFail(TelemetryContext* context, const std::string& reason);
void SendQuit(TelemetryContext* context);

}  // namespace Kestrin::ClientInstaller::Events
