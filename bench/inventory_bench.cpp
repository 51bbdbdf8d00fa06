// How long the inventory thread's work takes on this machine, and how many
// events it hands to the logger.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "telemetry/app_stats.h"
#include "telemetry/events.h"
#include "telemetry/inventory.h"
#include "telemetry/pii.h"
#include "telemetry/server_logger.h"
#include "telemetry/system_inventory.h"

namespace {

using namespace Kestrin;

// A logger whose collector is unreachable: events are built, queued, serialized
// and dropped after a refused connection, so the figures do not depend on a server.
ClientInstaller::TelemetryContext UnreachableContext() {
    ServerLogging::ServerLoggerSettings settings;
    settings.event_url = "https://127.0.0.1:1/event";
    settings.threat_event_url = "https://127.0.0.1:1/api/threat/event-fs";
    return {std::make_shared<ServerLogging::ServerLogger>(settings), "SUGGESTED", "DEVICE",
            "SESSION"};
}

void BM_FullInventoryOfThisMachine(benchmark::State& state) {
    auto context = UnreachableContext();
    Stats::InventoryCounts counts;
    for (auto _ : state) {
        counts = Stats::SendInventory(context);
    }
    context.server_logger->Shutdown();
    state.counters["applications"] = static_cast<double>(counts.applications);
    state.counters["kernel_modules"] = static_cast<double>(counts.kernel_extensions);
    state.counters["processes"] = static_cast<double>(counts.processes);
    state.counters["events"] =
        static_cast<double>(counts.applications + counts.kernel_extensions + counts.processes);
}
BENCHMARK(BM_FullInventoryOfThisMachine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessListOfThisMachine(benchmark::State& state) {
    std::size_t pids = 0;
    for (auto _ : state) {
        const auto list = Stats::ListProcessIds();
        pids = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["pids"] = static_cast<double>(pids);
}
BENCHMARK(BM_ProcessListOfThisMachine)->Unit(benchmark::kMicrosecond);

#ifdef INVENTORY_SIGNED_PROGRAM
// The application walk with a signature read per bundle, over a folder of
// state.range(0) bundles spread over ten sub-folders.
void BM_CollectAppsSynthetic(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / "tovi-inventory-bench-apps";
    fs::remove_all(root);
    for (int i = 0; i < state.range(0); ++i) {
        const fs::path bundle =
            root / ("Folder" + std::to_string(i % 10)) / ("App" + std::to_string(i) + ".app");
        fs::create_directories(bundle / "Contents/MacOS");
        std::ofstream(bundle / "Contents/Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>org.example.app" << i << "</string>"
            << "<key>CFBundleName</key><string>App" << i << "</string>"
            << "<key>CFBundleShortVersionString</key><string>1.0</string>"
            << "<key>CFBundleExecutable</key><string>App</string></dict></plist>";
        fs::copy_file(INVENTORY_SIGNED_PROGRAM, bundle / "Contents/MacOS/App");
    }
    std::size_t found = 0;
    for (auto _ : state) {
        found = Stats::AppStats::CollectApps(root.string()).size();
    }
    fs::remove_all(root);
    state.counters["applications"] = static_cast<double>(found);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CollectAppsSynthetic)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
#endif

// Serializing one running-program event: the users' names are blanked out of
// the path with every identifier of this machine's users.
void BM_SerializeRunningProcessEvent(benchmark::State& state) {
    if (Utilities::PII::pii.empty()) {
        Utilities::PII::GetPersonalIdentifyableInformation();
    }
    const ServerLogging::InstallerGeneralEventFields fields(
        "DEVICE", "SESSION", ServerLogging::kInstallerVersion, "SUGGESTED");
    const ServerLogging::RunningProcessEvent event(fields, "/home/someone/.local/bin/tool",
                                                   "ABCDE12345");
    for (auto _ : state) {
        benchmark::DoNotOptimize(event.Serialize());
    }
    state.counters["identifiers"] = static_cast<double>(Utilities::PII::pii.size());
}
BENCHMARK(BM_SerializeRunningProcessEvent)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
