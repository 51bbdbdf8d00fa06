/*
 * Turns textual settings into a Knobs value and keeps the rules that supply such settings by path
 * prefix. Values stay strings in a KnobValues map, whether they come from a query or from a JSON
 * rule, until ApplyKnobs converts them. It writes over what is already there, so a caller gives
 * one source precedence by applying it last. The rule list is shared state behind a mutex, because
 * matching a rule can also use it up.
 */
#include "knobs.h"

#include <stdexcept>

namespace Kestrin::VendorSim {

namespace {

// Anything except an empty value, "0" and "false" counts as true, including "no" and "False".
bool ToBool(const std::string& value) {
    return !(value.empty() || value == "0" || value == "false");
}

int64_t ToInt(const std::string& name, const std::string& value) {
    size_t used = 0;
    const int64_t number = std::stoll(value, &used);
    // std::stoll stops quietly at the first character it cannot use. For "12ms" it consumes 2 of 4
    // characters, and this comparison turns that into an error.
    if (used != value.size()) {
        throw std::invalid_argument("knob " + name + " is not a number: " + value);
    }
    return number;
}

// Must stay in step with the chain in ApplyKnobs. A name missing here is ignored in queries; a
// name present only here passes the filter and then makes ApplyKnobs throw.
const char* const kKnobNames[] = {
    "status",       "stall_ms", "drip_ms", "truncate",  "chunked",  "stream_length",
    "tamper",       "sign",     "no_key",  "obfuscate", "mask_len", "api_status",
    "api_message",  "update",   "package", "size",      "entries",  "bad_rule",
    "download_url", "cut_at",   "ranges",  "validator", "revision", "hold_ms"};

bool IsKnob(const std::string& name) {
    for (const char* known : kKnobNames) {
        if (name == known) return true;
    }
    return false;
}

}  // namespace

// Converts in the map's name order and writes directly into the target, so when a value throws,
// the ones before it have already been applied.
void ApplyKnobs(Knobs& knobs, const KnobValues& values) {
    for (const auto& [name, value] : values) {
        if (name == "status")
            knobs.status = static_cast<int>(ToInt(name, value));
        else if (name == "stall_ms")
            knobs.stall_ms = ToInt(name, value);
        else if (name == "hold_ms")
            knobs.hold_ms = ToInt(name, value);
        else if (name == "drip_ms")
            knobs.drip_ms = ToInt(name, value);
        else if (name == "truncate")
            knobs.truncate = ToInt(name, value);
        else if (name == "chunked")
            knobs.chunked = ToBool(value);
        else if (name == "stream_length")
            knobs.stream_length = ToBool(value);
        else if (name == "tamper")
            knobs.tamper = ToBool(value);
        else if (name == "sign")
            knobs.sign = value;
        else if (name == "no_key")
            knobs.no_key = ToBool(value);
        else if (name == "obfuscate")
            knobs.obfuscate = ToBool(value);
        else if (name == "mask_len")
            knobs.mask_len = static_cast<int>(ToInt(name, value));
        else if (name == "api_status")
            knobs.api_status = static_cast<int>(ToInt(name, value));
        else if (name == "api_message")
            knobs.api_message = value;
        else if (name == "update")
            knobs.update = value;
        else if (name == "package")
            knobs.package = value;
        else if (name == "size")
            knobs.size = ToInt(name, value);
        else if (name == "entries")
            knobs.entries = ToInt(name, value);
        else if (name == "bad_rule")
            knobs.bad_rule = ToBool(value);
        else if (name == "download_url")
            knobs.download_url = value;
        else if (name == "cut_at")
            knobs.cut_at = ToInt(name, value);
        else if (name == "ranges")
            knobs.ranges = value;
        else if (name == "validator")
            knobs.validator = value;
        else if (name == "revision")
            knobs.revision = ToInt(name, value);
        else
            throw std::invalid_argument("unknown knob " + name);
    }
    if (knobs.mask_len < 0 || knobs.mask_len > 400) {
        throw std::invalid_argument("mask_len must be 0 to 400");
    }
}

KnobValues KnobsFromQuery(const std::multimap<std::string, std::string>& params) {
    KnobValues values;
    for (const auto& [name, value] : params) {
        // Other parameters are skipped, since ApplyKnobs would throw on them. When a name is
        // repeated the last one wins: size=5&size=9 gives "9".
        if (IsKnob(name)) values[name] = value;
    }
    return values;
}

void RuleSet::Add(const nlohmann::json& rule) {
    if (!rule.is_object() || !rule.contains("path") || !rule["path"].is_string()) {
        throw std::invalid_argument("a rule is an object with a \"path\" prefix");
    }
    Rule added;
    added.prefix = rule["path"].get<std::string>();
    for (const auto& [name, value] : rule.items()) {
        if (name == "path") continue;
        if (name == "count") {
            added.remaining = value.get<int64_t>();
            continue;
        }
        // Non-string JSON is stored as its text, true as "true" and 500 as "500", so rules and
        // queries go through the same conversions.
        added.values[name] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    // A trial run on a scratch object makes a bad name or value throw here, before the rule is
    // stored, rather than on a later request.
    Knobs check;
    ApplyKnobs(check, added.values);
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(added));
}

void RuleSet::Clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

// Rules are tried in the order they were added, so an early broad prefix hides a later narrower
// one.
KnobValues RuleSet::Match(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
        if (path.rfind(rule->prefix, 0) != 0) continue;
        // Copied before the erase below, which destroys the rule. A count of 2 goes to 1 on the
        // first match, then to 0 and removal on the second; zero or negative counts are not
        // decremented and so never run out.
        KnobValues values = rule->values;
        if (rule->remaining > 0 && --rule->remaining == 0) {
            rules_.erase(rule);
        }
        return values;
    }
    return {};
}

}  // namespace Kestrin::VendorSim
