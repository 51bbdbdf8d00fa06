/*
 * Reads total memory and the available share from proc/meminfo below the given root. A missing
 * file or line leaves the total at 0 or the share unset.
 */
#include <fstream>
#include <sstream>

#include "telemetry/device_facts.h"

namespace Kestrin::Stats {

MemoryInfo ReadMemoryInfo(const std::string& root) {
    const std::string path =
        (root.empty() || root.back() != '/' ? root + "/" : root) + "proc/meminfo";
    std::ifstream meminfo(path);
    std::optional<std::uint64_t> total_kib;
    std::optional<std::uint64_t> available_kib;
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kib = 0;
        // Skips lines whose second word is not a number.
        if (!(fields >> key >> kib)) {
            continue;
        }
        if (key == "MemTotal:") {
            total_kib = kib;
        } else if (key == "MemAvailable:") {
            available_kib = kib;
        }
    }
    MemoryInfo info;
    if (total_kib) {
        info.total_bytes = *total_kib * 1024;
    }
    // Guards against division by zero and shares above 100. 4000000 of 16000000 KiB gives 25;
    // fractions are cut off.
    if (total_kib && available_kib && *total_kib > 0 && *available_kib <= *total_kib) {
        info.available_pct = static_cast<std::uint32_t>(*available_kib * 100 / *total_kib);
    }
    return info;
}

}  // namespace Kestrin::Stats
