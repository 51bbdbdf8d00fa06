#pragma once

#include <string>

namespace Kestrin::ServerLogging {

// Names the calling thread as debuggers and process listings show it.
void NameCurrentThread(const std::string& name);

}  // namespace Kestrin::ServerLogging
