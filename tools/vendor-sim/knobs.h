#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kestrin::VendorSim {

// How one answer misbehaves. Set per request by query parameters, or for
// every request under a path by a rule (command line `--rule JSON` or
// POST /_control/rules); query parameters win.
struct Knobs {
    int status = 0;              // answer with this HTTP status (an error page for >= 400)
    int64_t stall_ms = 0;        // after the header, send nothing for this long
    int64_t hold_ms = 0;         // before the header: the connection is taken, nothing said
    int64_t drip_ms = 0;         // send the body one byte at a time, this far apart
    int64_t truncate = -1;       // announce the whole body, send this many bytes, close
    int64_t cut_at = -1;         // close the connection once the file's byte N is due
    std::string ranges;          // "ignore": answer every range request with the whole body
    std::string validator;       // "none": no ETag; "weak": a weak one; else that ETag's text
    int64_t revision = 0;        // the served bytes and their ETag as changed on the server
    bool chunked = false;        // no Content-Length
    bool stream_length = false;  // chunked, with the length in "x-stream-length"
    bool tamper = false;         // change one body byte after signing
    std::string sign;            // "production", "staging" or "none" (default: by host)
    bool no_key = false;         // obfuscated answer without "X-Integrity-Vorn-K"
    bool obfuscate = false;      // obfuscate even when the request did not ask
    int mask_len = 32;           // mask key length; 0 wraps an empty key
    int api_status = 0;          // envelope "status"
    std::string api_message = "Simulated API error";
    std::string update;        // manifest: "none" (null data), "upper" (upper-case fileHash)
    std::string package;       // package: "empty", "notzip"
    int64_t size = -1;         // /test/blob size
    int64_t entries = -1;      // entries of a full definition feed
    bool bad_rule = false;     // YARA feed: add a rule that does not compile
    std::string download_url;  // manifest: this "downloadUrl" instead of the package's
};

using KnobValues = std::map<std::string, std::string>;

// Applies the given values over `knobs`; unknown names throw std::invalid_argument.
void ApplyKnobs(Knobs& knobs, const KnobValues& values);

// The knob values among a request's query parameters.
KnobValues KnobsFromQuery(const std::multimap<std::string, std::string>& params);

class RuleSet {
  public:
    // {"path": prefix, "count": n (optional), knob: value...}
    void Add(const nlohmann::json& rule);
    void Clear();
    // Values of the first rule whose prefix matches; uses up one of its count.
    KnobValues Match(const std::string& path);

  private:
    struct Rule {
        std::string prefix;
        int64_t remaining = -1;
        KnobValues values;
    };
    std::mutex mutex_;
    std::vector<Rule> rules_;
};

}  // namespace Kestrin::VendorSim
