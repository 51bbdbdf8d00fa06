/*
 * Looks up response fields and fills in request messages, using nothing that depends on the
 * platform's HTTP library.
 */
#include "http_stream.h"

#include <strings.h>

namespace Kestrin::Web::Platform {

std::optional<std::string> ResponseHeader::FieldValue(const std::string& name) const {
    // With a repeated name the first one to arrive wins.
    for (const auto& [key, value] : fields) {
        if (key.size() == name.size() && strncasecmp(key.c_str(), name.c_str(), key.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

bool HttpMessage::SetBody(const void* data, uint64_t length) {
    // Null with length 0 is accepted and gives an empty body that still counts as set.
    if (data == nullptr && length != 0) {
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    body_.assign(bytes, bytes + length);
    has_body_ = true;
    return true;
}

void HttpMessage::SetHeaderFieldValue(const std::string& name, const std::string& value) {
    for (auto& field : header_fields_) {
        if (field.first == name) {
            // Replaced in place, so the field keeps its position.
            field.second = value;
            return;
        }
    }
    header_fields_.emplace_back(name, value);
}

}  // namespace Kestrin::Web::Platform
