#pragma once

#include <map>
#include <string>
#include <vector>

#include "telemetry/system_sources.h"

namespace Kestrin::Stats {

// Names of the loaded kernel modules, in the order the kernel lists them; [] when
// the list cannot be read.
std::vector<std::string> ReadLoadedKernelModules(
    const std::string& modules_path = ThisMachine().modules_path);

// The modules worth reporting: not empty, not the kernel itself, not Apple's.
std::vector<std::string> SelectKernelExtensions(const std::vector<std::string>& modules);

// Process identifiers of the running processes, ascending; [] when the list
// cannot be read.
std::vector<int> ListProcessIds(const std::string& proc_root = ThisMachine().proc_root);

// The executables worth reporting, each once for its lowest process identifier,
// in ascending identifier order; system programs are left out.
std::vector<std::string> SelectProcessPaths(const std::map<int, std::string>& paths_by_pid);

}  // namespace Kestrin::Stats
