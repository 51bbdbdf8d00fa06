#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "telemetry/system_sources.h"
#include "telemetry/telemetry_context.h"

namespace Kestrin::Stats {

// Where the inventory looks; the defaults are this machine's own sources.
struct InventorySources {
    std::string applications_directory;  // "" means "/Applications"
    std::string modules_path = ThisMachine().modules_path;
    std::string proc_root = ThisMachine().proc_root;
    // Executable of a process; empty means the process utilities' lookup.
    std::function<std::optional<std::string>(int)> executable_path;
};

struct InventoryCounts {
    std::size_t applications = 0;
    std::size_t kernel_extensions = 0;
    std::size_t processes = 0;
};

// Sends one event per application, then per kernel extension, then per running
// program, on the calling thread. A failing application walk skips the
// applications; nothing here throws.
InventoryCounts SendInventory(ClientInstaller::TelemetryContext context,
                              const InventorySources& sources = {});

// Starts SendInventory on a detached thread with a copy of the context's
// identifiers and logger, and returns at once.
void CheckAppCompatibility(ClientInstaller::TelemetryContext* context);

}  // namespace Kestrin::Stats
