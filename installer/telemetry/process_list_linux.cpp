/*
 * Lists process identifiers from the all-digit entry names under proc_root. The error-code
 * overloads keep the walk from throwing on a listing failure: it ends there and the identifiers
 * found so far are returned.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <boost/filesystem.hpp>

#include "telemetry/system_inventory.h"

namespace Kestrin::Stats {

std::vector<int> ListProcessIds(const std::string& proc_root) {
    std::vector<int> pids;
    boost::system::error_code error;
    boost::filesystem::directory_iterator entry(proc_root, error);
    for (const boost::filesystem::directory_iterator end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(),
                                         [](unsigned char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        errno = 0;
        const long pid = std::strtol(name.c_str(), nullptr, 10);
        // Drops 0 and numbers that overflow long or do not fit an int.
        if (errno == 0 && pid > 0 && pid <= 0x7fffffff) {
            pids.push_back(static_cast<int>(pid));
        }
    }
    // Directory order is unspecified, so the ascending order has to be made here.
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace Kestrin::Stats
