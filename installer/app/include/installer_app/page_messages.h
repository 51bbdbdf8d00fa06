#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "installer_app/run_outcome.h"

namespace Kestrin::ClientInstaller {

struct Context;

// What the states tell the page: "OnMessage(name, value)", posted to the main thread, where the
// shell hands it to the page (or the terminal shows it). From any thread; never waits. Messages
// reach the page in the order they were sent.
void SendMessageToJS(Context* context, const std::string& name, const nlohmann::json& value);

// The request to `host` has received nothing for `idle_ms` (0: bytes flow again): the page's
// "stalled" message, and the host for the terminal (IShell::ShowStall).
void ReportStall(Context* context, uint64_t idle_ms, const std::string& host);

// The package's bytes, for the terminal (IShell::ShowBytes).
void ReportBytes(Context* context, uint64_t done, uint64_t total);

// How an attempt ended, for the shell, which tells the page or ends the unattended run with it
// (IShell::ShowOutcome). Sent after the attempt's events, in order with the page messages.
void ReportOutcome(Context* context, const RunOutcome& outcome);

}  // namespace Kestrin::ClientInstaller
