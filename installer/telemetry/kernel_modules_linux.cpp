/*
 * Takes the text before the first space of each line as a module name; a file that cannot be
 * opened gives an empty list.
 */
#include <fstream>

#include "telemetry/system_inventory.h"

namespace Kestrin::Stats {

std::vector<std::string> ReadLoadedKernelModules(const std::string& modules_path) {
    std::vector<std::string> modules;
    std::ifstream stream(modules_path);
    std::string line;
    while (std::getline(stream, line)) {
        // "name size refcount deps state address"
        modules.push_back(line.substr(0, line.find(' ')));
    }
    return modules;
}

}  // namespace Kestrin::Stats
