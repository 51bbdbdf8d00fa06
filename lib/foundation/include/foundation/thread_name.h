#pragma once

#include <string>

namespace Kestrin::Threads {

// Names the calling thread as debuggers and process listings show it; the system may keep only
// the first 15 bytes.
void NameCurrentThread(const std::string& name);

}  // namespace Kestrin::Threads
