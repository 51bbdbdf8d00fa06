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

// Starts `path` with `arguments` detached from the caller, as a daemon is started: in a session
// of its own, in "/", with its standard streams on /dev/null, default signal handling and no
// other descriptor of the caller. `environment` ("NAME=value" entries) replaces the caller's
// environment when given. Returns once the program runs, without waiting for it; raises
// std::system_error when it cannot be started.
void StartDetached(const std::string& path, const std::vector<std::string>& arguments,
                   const std::optional<std::vector<std::string>>& environment = std::nullopt);

// Runs `path` with `arguments` on the caller's standard streams (no other descriptor of the
// caller) and waits for it. Returns its exit status, or 128 + the number of the signal that
// ended it. Raises std::system_error when it cannot be started.
int RunProcess(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace Kestrin::Utilities::Process
