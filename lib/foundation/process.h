#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Kestrin::Utilities::Process {

// The executable path of a running process; empty when it cannot be read.
std::optional<std::string> GetExecutablePathFromPid(const int& pid);

// Starts `path` with `arguments` (never through a shell) and returns at once without waiting or
// reporting whether it could be started. Finished children are reaped, so a long-running caller
// collects no zombies.
void CreateProcess(const std::string& path, const std::string& working_directory,
                   const std::vector<std::string>& arguments);

}  // namespace Kestrin::Utilities::Process
