/*
 * Collects the facts about the device that telemetry reports, nearly all of them as text.
 * GatherDeviceFacts queries the platform readers one after another, and ParseOsRelease turns the
 * kernel's release string into three numbers.
 */
#include "telemetry/device_facts.h"

#include <cctype>
#include <limits>

#include "foundation/system.h"

namespace Kestrin::Stats {

// Reads up to three dotted numbers and stops at the first thing that does not fit, leaving the
// rest 0: "5.15.0-91-generic" gives 5, 15, 0 and "6.1-rc3" gives 6, 1, 0. An empty string gives
// all zeros.
OsVersion ParseOsRelease(const std::string& release) {
    std::uint32_t numbers[3] = {0, 0, 0};
    std::size_t position = 0;
    for (auto& number : numbers) {
        if (position >= release.size() ||
            !std::isdigit(static_cast<unsigned char>(release[position]))) {
            break;
        }
        std::uint64_t value = 0;
        while (position < release.size() &&
               std::isdigit(static_cast<unsigned char>(release[position]))) {
            value = value * 10 + static_cast<std::uint64_t>(release[position] - '0');
            // Clamping after each digit keeps the next multiplication by ten well within 64 bits,
            // however long the number is.
            if (value > std::numeric_limits<std::uint32_t>::max()) {
                value = std::numeric_limits<std::uint32_t>::max();
            }
            ++position;
        }
        number = static_cast<std::uint32_t>(value);
        if (position >= release.size() || release[position] != '.') {
            break;
        }
        ++position;
    }
    return {numbers[0], numbers[1], numbers[2]};
}

DeviceFacts GatherDeviceFacts() {
    DeviceFacts facts;
    facts.machine_id = Utilities::System::GetMachineId();
    const OsVersion version = ParseOsRelease(ReadOsRelease());
    facts.os_version = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.maintenance);
    facts.minor_os_version = std::to_string(version.minor);
    facts.cpu_cores = std::to_string(ReadPhysicalCores());
    facts.cpu_freq = std::to_string(ReadCpuFrequency());
    const MemoryInfo memory = ReadMemoryInfo();
    facts.memory = std::to_string(memory.total_bytes);
    // Empty text means the percentage is unknown, which keeps it distinct from a real 0.
    facts.free_memory_pct = memory.available_pct ? std::to_string(*memory.available_pct) : "";
    facts.is_admin = IsAdministrator();
    return facts;
}

}  // namespace Kestrin::Stats
