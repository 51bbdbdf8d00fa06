/*
 * Generates synthetic definition feeds whose content depends only on the feed name, an index and
 * the bad-rule flag, so repeated requests get identical data. BuildFeed picks the version from the
 * client's token and asks Entries for a range of indexes; Entries chooses the JSON shape and fills
 * it through Key and Value. No state is kept between calls, so the full feed and its update agree
 * only if both are built with the same entry count.
 */
#include "feeds.h"

#include <cstdio>

#include "foundation/hashing.h"
#include "foundation/strings.h"

namespace Kestrin::VendorSim {

namespace {

// The format must hold exactly one long long conversion: "-%06lld" with 7 gives "-000007". Output
// is cut at 95 characters.
std::string Numbered(const char* format, int64_t index) {
    char text[96];
    std::snprintf(text, sizeof(text), format, static_cast<long long>(index));
    return text;
}

std::string HexDigest(const std::string& text) {
    return Utilities::String::ToHex(
        Utilities::Hashing::SHA256HashBuffer(text.data(), text.size(), text.size()));
}

nlohmann::json HashRecord(const std::string& feed, int64_t index) {
    return {{"hash", HexDigest(Numbered("hash-%lld-", index) + feed)},
            {"preHash", HexDigest(Numbered("prehash-%lld-", index) + feed)}};
}

// The zero padding makes text order equal numeric order up to index 999999, for example
// "hshp-000009" before "hshp-000010".
std::string Key(const std::string& feed, int64_t index) {
    return feed + Numbered("-%06lld", index);
}

nlohmann::json Value(const std::string& feed, int64_t index, bool badRule) {
    if (feed == "cert") return Numbered("MIIBCgKCAQEAtoviBlockedCertificate%lld", index);
    if (feed == "cert-wl") return Numbered("MIIBCgKCAQEAtoviTrustedCertificate%lld", index);
    if (feed == "yar") {
        if (badRule) return Numbered("rule tovi_broken_%lld { condition: nonsense( }", index);
        return Numbered("rule tovi_rule_%06lld { strings: $a = \"tovi-sample\" condition: $a }",
                        index);
    }
    return HashRecord(feed, index);
}

// Entries [first, last) of a feed, in its shape.
nlohmann::json Entries(const std::string& feed, int64_t first, int64_t last, bool badRule) {
    nlohmann::json data = nlohmann::json::object();
    if (feed == "cert-wl" || feed == "hash-wlp") {
        data["active"] = nlohmann::json::object();
        for (int64_t i = first; i < last; ++i) data["active"][Key(feed, i)] = Value(feed, i, false);
        return data;
    }
    // Classified feeds: even entries blocked as "Trojan", odd ones reported as "PUA".
    nlohmann::json block = {{"classificationName", "Trojan"},
                            {"signatures", nlohmann::json::object()}};
    nlohmann::json report = {{"classificationName", "PUA"},
                             {"signatures", nlohmann::json::object()}};
    for (int64_t i = first; i < last; ++i) {
        auto& target = (i % 2 == 0) ? block : report;
        // At most one rule per answer is broken: the first of the range. In the full feed that is
        // entry 0, in the update it is the newly added entry.
        target["signatures"][Key(feed, i)] = Value(feed, i, badRule && i == first);
    }
    data["block"] = nlohmann::json::array({block});
    data["report"] = nlohmann::json::array({report});
    return data;
}

}  // namespace

bool IsFeed(const std::string& feed) {
    return feed == "cert" || feed == "hshp" || feed == "cert-wl" || feed == "hash-wlp" ||
           feed == "yar";
}

// With 3 entries, the full feed holds indexes 0 to 2. The update then adds index 3, which is odd
// and so lands under "report" in a classified feed, and deletes index 0, leaving the client with 1
// to 3.
nlohmann::json BuildFeed(const std::string& feed, const std::string& token, int64_t entries,
                         bool badRule) {
    const std::string first = feed + "-1";
    const std::string current = feed + "-2";
    if (token == current) {
        return nullptr;
    }
    nlohmann::json data;
    if (token == first) {
        data = Entries(feed, entries, entries + 1, badRule);
        data["delete"] = nlohmann::json::array({Key(feed, 0)});
        data["versionKey"] = current;
    } else {
        data = Entries(feed, 0, entries, badRule);
        data["delete"] = nlohmann::json::array();
        data["versionKey"] = first;
    }
    return data;
}

}  // namespace Kestrin::VendorSim
