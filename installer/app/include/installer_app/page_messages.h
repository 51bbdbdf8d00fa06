#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace Kestrin::ClientInstaller {

struct Context;

// What the states tell the page: "OnMessage(name, value)", posted to the main thread, where the
// shell hands it to the page (or the terminal shows it). From any thread; never waits. Messages
// reach the page in the order they were sent.
void SendMessageToJS(Context* context, const std::string& name, const nlohmann::json& value);

}  // namespace Kestrin::ClientInstaller
