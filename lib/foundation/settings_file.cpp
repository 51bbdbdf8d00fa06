/*
 * Turns key=value text into a lookup table and answers questions from it. Parse fills the table
 * and throws at the first bad line, so a caller gets either the whole result or none. Flag goes
 * through Value, and both keep a key that is absent apart from one that is set to an empty value.
 */
#include "foundation/settings_file.h"

#include <string_view>

namespace Kestrin::Utilities {

namespace {

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

SettingsFile SettingsFile::Parse(const std::string& text) {
    SettingsFile settings;
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        // The last line needs no newline: end is then the size of the text, and start lands one
        // past it, which ends the loop.
        const size_t end = std::min(text.find('\n', start), text.size());
        const auto line = Trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        ++number;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The first equals sign splits the line, so "a = b=c" gives key a and value "b=c", and
        // "a=" gives an empty value.
        const auto equals = line.find('=');
        const auto key = equals == std::string_view::npos ? std::string_view() : Trim(line.substr(0, equals));
        if (key.empty()) {
            throw SettingsError("line " + std::to_string(number) + " is not key=value");
        }
        if (!settings.values_.emplace(key, Trim(line.substr(equals + 1))).second) {
            throw SettingsError(std::string(key) + " is set twice");
        }
    }
    return settings;
}

std::optional<std::string> SettingsFile::Value(const std::string& key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool SettingsFile::Flag(const std::string& key, bool fallback) const {
    const auto value = Value(key);
    if (!value) {
        return fallback;
    }
    if (*value == "true" || *value == "false") {
        return *value == "true";
    }
    throw SettingsError(key + " is \"" + *value + "\", neither true nor false");
}

}  // namespace Kestrin::Utilities
