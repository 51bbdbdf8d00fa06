/*
 * Gathers the software present on the machine and reports it as events in three stages:
 * applications, kernel extensions, running programs. The two Select functions only filter lists
 * already read, so what is reported is decided apart from how it is found. SendInventory runs the
 * stages in order and contains failures locally, so one unreadable item does not cost the others.
 * CheckAppCompatibility runs the same work in the background on its own copy of the context.
 */
#include "telemetry/inventory.h"

#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/process.h"
#include "team_id.h"
#include "telemetry/app_stats.h"
#include "telemetry/event_senders.h"
#include "telemetry/system_inventory.h"

namespace Kestrin::Stats {

namespace {

// Compared as a whole name, unlike the Apple prefix.
constexpr const char* kKernelEntry = "__kernel__";

// Programs of the operating system itself, never reported.
const std::vector<std::string> kSystemPathPrefixes = {"/System/",   "/usr/libexec", "/usr/sbin",
                                                      "/bin/sleep", "/bin/bash",    "/usr/bin"};

// With a start position of 0, rfind can match only at the beginning and does not search the rest
// of the text.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::vector<std::string> SelectKernelExtensions(const std::vector<std::string>& modules) {
    std::vector<std::string> kept;
    for (const auto& module : modules) {
        if (!module.empty() && !StartsWith(module, kAppleBundlePrefix) && module != kKernelEntry) {
            kept.push_back(module);
        }
    }
    return kept;
}

// The map iterates by ascending identifier, which gives both the output order and the choice of
// the lowest one. For {5: "/opt/a", 9: "/opt/a", 12: "/usr/bin/env"} the result is just "/opt/a".
std::vector<std::string> SelectProcessPaths(const std::map<int, std::string>& paths_by_pid) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& [pid, path] : paths_by_pid) {
        if (!seen.insert(path).second) {
            continue;
        }
        bool system = false;
        for (const auto& prefix : kSystemPathPrefixes) {
            system = system || StartsWith(path, prefix);
        }
        if (!system) {
            kept.push_back(path);
        }
    }
    return kept;
}

// The context is taken by value, so its shared pointer keeps the logger alive until the last event
// is handed over.
InventoryCounts SendInventory(ClientInstaller::TelemetryContext context,
                              const InventorySources& sources) {
    namespace Events = ClientInstaller::Events;
    InventoryCounts counts;

    // Declared outside the try block so that a failed walk leaves it empty and both the loop and
    // the count below see zero applications.
    std::vector<App> apps;
    try {
        apps = AppStats::CollectApps(sources.applications_directory);
    } catch (...) {
        // A broken listing loses the applications, not the rest of the inventory.
    }
    for (const auto& app : apps) {
        Events::SendEvent<ServerLogging::AppInstalledEvent>(&context, app.bundle_id, app.name,
                                                            app.version, app.team_id);
    }
    counts.applications = apps.size();

    const auto extensions = SelectKernelExtensions(ReadLoadedKernelModules(sources.modules_path));
    for (const auto& extension : extensions) {
        Events::SendEvent<ServerLogging::KextInstalledEvent>(&context, extension);
    }
    counts.kernel_extensions = extensions.size();

    std::map<int, std::string> paths_by_pid;
    // The identifiers are a snapshot: a process may end before its path is looked up, so each
    // lookup has its own try block.
    for (const int pid : ListProcessIds(sources.proc_root)) {
        try {
            const auto path = sources.executable_path
                                  ? sources.executable_path(pid)
                                  : Utilities::Process::GetExecutablePathFromPid(pid);
            if (path && !path->empty()) {
                paths_by_pid.emplace(pid, *path);
            }
        } catch (...) {
            // The process ended or cannot be examined.
        }
    }
    for (const auto& path : SelectProcessPaths(paths_by_pid)) {
        std::string team_id;
        try {
            // On failure team_id stays "" and the program is still reported.
            team_id = TeamIdIfExists(path);
        } catch (...) {
        }
        Events::SendEvent<ServerLogging::RunningProcessEvent>(&context, path, team_id);
        ++counts.processes;
    }
    return counts;
}

void CheckAppCompatibility(ClientInstaller::TelemetryContext* context) {
    if (context == nullptr) {
        return;
    }
    // The copy is made before the thread starts, so the caller may destroy its context as soon as
    // this returns.
    std::thread([snapshot = *context]() {
        try {
            SendInventory(snapshot);
        } catch (...) {
            // Nothing of the inventory may end the process.
        }
    }).detach();
}

}  // namespace Kestrin::Stats
