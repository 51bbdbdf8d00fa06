// Input: as definition_feed_fuzzer's, one byte (not used here) and then a feed's "data" as
// JSON text. The text read as the product reads a feed (DefinitionDownloadResponse::Parse,
// alone and inside an API envelope) must give what the JSON library's parser gives: the same
// refusal for text that is no JSON, and, with every packed object filled in again from
// ForEachMember, the same value. Stops otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "definitions/definition_download_response.h"

namespace {

using Kestrin::Definitions::DefinitionDownloadResponse;
using nlohmann::json;

json Members(const DefinitionDownloadResponse& response, const json& object) {
    json filled = json::object();
    response.ForEachMember(
        object, [&filled](const std::string& key, const json& value) { filled[key] = value; });
    return filled;
}

// The data value with the definition objects' members put back.
json Filled(const DefinitionDownloadResponse& response) {
    const json& data = response.Value();
    json filled = data;
    if (!data.is_object()) return filled;
    for (const char* list : {"block", "report"}) {
        const auto found = data.find(list);
        if (found == data.end() || !found->is_array()) continue;
        for (size_t i = 0; i < found->size(); ++i) {
            const json& classification = (*found)[i];
            const auto signatures = classification.is_object() ? classification.find("signatures")
                                                               : classification.end();
            if (signatures != classification.end() && signatures->is_object()) {
                filled[list][i]["signatures"] = Members(response, *signatures);
            }
        }
    }
    const auto active = data.find("active");
    if (active != data.end() && active->is_object()) {
        filled["active"] = Members(response, *active);
    }
    return filled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    json tree;
    std::string refusal;
    try {
        tree = json::parse(text);
    } catch (const json::exception& error) {  // a syntax error, or a number out of range
        refusal = error.what();
    }
    try {
        const auto response = DefinitionDownloadResponse::Parse(text);
        if (!refusal.empty() || Filled(response) != tree) std::abort();
    } catch (const json::exception& error) {
        if (refusal != error.what()) std::abort();
        return 0;
    }
    // The JSON library ends its input at a NUL byte: what follows one is not read alone, but is
    // inside an envelope, where the envelope's own end then goes missing.
    if (text.find('\0') != std::string_view::npos) return 0;
    const std::string envelope = R"({"status":0,"data":)" + std::string(text) + "}";
    if (Filled(DefinitionDownloadResponse::Parse(envelope, "data")) != tree) std::abort();
    return 0;
}
