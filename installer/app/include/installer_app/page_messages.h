#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "installer_app/run_outcome.h"

namespace Kestrin::ClientInstaller {

struct Context;

// What the states tell the page: "OnMessage(name, value)", posted to the main thread, where the
// shell hands it to the page (or the terminal shows it). From any thread; never waits. Messages
// reach the page in the order they were sent.
void SendMessageToJS(Context* context, const std::string& name, const nlohmann::json& value);

// How an attempt ended, for the shell, which tells the page or ends the unattended run with it
// (IShell::ShowOutcome). Sent after the attempt's events, in order with the page messages.
void ReportOutcome(Context* context, const RunOutcome& outcome);

}  // namespace Kestrin::ClientInstaller
