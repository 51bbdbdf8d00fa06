#include "foundation/command_line.h"

namespace Kestrin::Utilities::CommandLine {

CommandArguments ParseCommandArgs(int argc, const char** argv, const std::string& prefix) {
    CommandArguments result;
    for (int index = 0; index < argc; ++index) {
        const std::string argument = argv[index];
        std::string key;
        std::string value = argument;
        if (argument.compare(0, prefix.size(), prefix) == 0) {
            key = argument;
            // Advancing `index` consumes the value, so "-a -b" with prefix "-" files "-b" under
            // "-a" and never reads it as a switch.
            value = index + 1 < argc ? argv[++index] : "";
        }
        auto found = result.find(key);
        if (found == result.end()) {
            result[key] =
                value.empty() ? std::vector<std::string>{} : std::vector<std::string>{value};
        } else {
            found->second.push_back(value);
        }
    }
    return result;
}

std::string Single(const CommandArguments& arguments, const std::string& option) {
    const auto found = arguments.find(option);
    if (found == arguments.end() || found->second.size() != 1) {
        return "";
    }
    return found->second.front();
}

}  // namespace Kestrin::Utilities::CommandLine
