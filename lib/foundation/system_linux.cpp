/*
 * Returns the machine ID as upper-case text in 8-4-4-4-12 grouping, or an empty string if the file
 * cannot be read, its first line has another length or a character is not hexadecimal.
 */
#include "foundation/system.h"

#include <cctype>
#include <fstream>
#include <string>

namespace Kestrin::Utilities::System {

namespace {

constexpr const char* kMachineIdPath = "/etc/machine-id";
constexpr size_t kMachineIdDigits = 32;

}  // namespace

std::string GetMachineId() {
    std::ifstream in(kMachineIdPath);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return "";
    }
    // machine-id(5): 32 lower-case hexadecimal digits and a newline.
    if (line.size() != kMachineIdDigits) {
        return "";
    }
    std::string id;
    id.reserve(kMachineIdDigits + 4);
    for (size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (!std::isxdigit(c)) {
            return "";
        }
        // Hyphens go in ahead of the digits at index 8, 12, 16 and 20, so 32 digits become 36
        // characters.
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            id.push_back('-');
        }
        id.push_back(static_cast<char>(std::toupper(c)));
    }
    return id;
}

}  // namespace Kestrin::Utilities::System
