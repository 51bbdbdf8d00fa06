#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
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

// The descriptor StartDetached hands on to the program it starts.
inline constexpr int kHandedOnDescriptor = 3;

// Starts `path` with `arguments` detached from the caller, as a daemon is started: in a session
// of its own, in "/", with its standard streams on /dev/null, default signal handling and no
// other descriptor of the caller but `hand_on`, which the program finds as its descriptor
// kHandedOnDescriptor. `environment` ("NAME=value" entries) replaces the caller's environment
// when given. Returns once the program runs, without waiting for it; raises std::system_error
// when it cannot be started.
void StartDetached(const std::string& path, const std::vector<std::string>& arguments,
                   const std::optional<std::vector<std::string>>& environment = std::nullopt,
                   int hand_on = -1);

// A descriptor that stands for one process for as long as it is held: once that process ends it
// says so, and it never stands for a later process that is given the same number.
using ProcessHandle = std::shared_ptr<int>;

// The process `pid`; nullptr when there is none. Raises std::system_error.
ProcessHandle OpenProcess(pid_t pid);
// The calling process. Raises std::system_error.
ProcessHandle OpenOwnProcess();
// The process `expected` when it is the caller's parent, or an ancestor at most `depth` levels
// up: nullptr when it is not, or no longer (it ended and the caller was adopted). Raises
// std::system_error.
ProcessHandle OpenAncestorProcess(pid_t expected, int depth);
// The process handle this process was given as `descriptor` (see StartDetached), made
// close-on-exec; nullptr when that descriptor is not a process handle.
ProcessHandle AdoptProcessHandle(int descriptor);
// The number of the process behind `handle`; nothing once it has ended.
std::optional<pid_t> ProcessHandlePid(int handle);
// Waits at most `timeout` for the process behind `handle` to end; true once it has.
bool WaitForProcessEnd(int handle, std::chrono::milliseconds timeout);

// Runs `path` with `arguments` on the caller's standard streams (no other descriptor of the
// caller) and waits for it. Returns its exit status, or 128 + the number of the signal that
// ended it. Raises std::system_error when it cannot be started.
int RunProcess(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace Kestrin::Utilities::Process
