#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Kestrin::VendorSim {

// The five definition feeds, named by their path segment: "cert", "hshp",
// "cert-wl", "hash-wlp", "yar". Each has two versions after the empty
// store: token "0" (or any unknown token) gets the full feed and versionKey
// "<feed>-1"; "<feed>-1" gets one new entry, the first entry deleted, and
// "<feed>-2"; "<feed>-2" is current and gets null data.
bool IsFeed(const std::string& feed);

// `entries`: size of the full feed. `badRule`: the YARA feed gets a rule
// that does not compile.
nlohmann::json BuildFeed(const std::string& feed, const std::string& token, int64_t entries,
                         bool badRule);

}  // namespace Kestrin::VendorSim
