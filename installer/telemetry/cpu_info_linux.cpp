/*
 * Reads the core count and clock rate from the proc and sys trees below a given root, so another
 * directory tree can take the place of the real one. Both readers build their file names with Path
 * and parse cpuinfo with SplitField. A missing or unusable source yields 0, not an error.
 */
#include <cmath>
#include <fstream>
#include <set>
#include <utility>

#include "telemetry/device_facts.h"

namespace Kestrin::Stats {

namespace {

// "key<tabs>: value" lines of /proc/cpuinfo.
bool SplitField(const std::string& line, std::string& key, std::string& value) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    key = line.substr(0, colon);
    // For a blank key find_last_not_of returns npos, and npos + 1 is 0, so the whole key is
    // erased.
    key.erase(key.find_last_not_of(" \t") + 1);
    value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    return true;
}

std::string Path(const std::string& root, const std::string& relative) {
    return (root.empty() || root.back() != '/' ? root + "/" : root) + relative;
}

}  // namespace

std::uint32_t ReadPhysicalCores(const std::string& root) {
    std::ifstream cpuinfo(Path(root, "proc/cpuinfo"));
    std::set<std::pair<std::string, std::string>> cores;
    std::uint32_t processors = 0;
    std::string physical_id;
    std::string line, key, value;
    while (std::getline(cpuinfo, line)) {
        if (!SplitField(line, key, value)) {
            continue;
        }
        if (key == "processor") {
            ++processors;
            physical_id.clear();
        } else if (key == "physical id") {
            physical_id = value;
        } else if (key == "core id") {
            // Hardware threads of one core repeat the same pair and count once: 8 processors on 4
            // cores give 4 pairs. The physical id keeps core 0 of two sockets apart, and must come
            // before the core id within a processor's block.
            cores.emplace(physical_id, value);
        }
    }
    // Without topology fields (some virtual and ARM machines) every processor is a core.
    return cores.empty() ? processors : static_cast<std::uint32_t>(cores.size());
}

std::uint64_t ReadCpuFrequency(const std::string& root) {
    std::ifstream max_freq(Path(root, "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
    std::uint64_t khz = 0;
    if (max_freq >> khz && khz > 0) {
        // The kernel gives kHz and the result is in Hz: 3600000 becomes 3600000000.
        return khz * 1000;
    }
    std::ifstream cpuinfo(Path(root, "proc/cpuinfo"));
    std::string line, key, value;
    while (std::getline(cpuinfo, line)) {
        if (SplitField(line, key, value) && key == "cpu MHz") {
            try {
                const double mhz = std::stod(value);
                // Only the first "cpu MHz" line is used; 2400.5 becomes 2400500000 Hz.
                return mhz > 0 ? static_cast<std::uint64_t>(std::llround(mhz * 1e6)) : 0;
            } catch (const std::exception&) {
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace Kestrin::Stats
