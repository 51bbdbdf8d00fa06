#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kestrin::Definitions {

// The "data" value of a feed's answer. Most of a feed is the members of its
// definition objects (the "signatures" of each classification in "block" and
// "report", and "active"): read from the answer's text, those members are
// packed into blocks of text instead of a tree node per value. Everything else
// is an ordinary JSON value (Value()), in which each packed object stands as an
// empty object whose members ForEachMember gives. Made from a JSON value, the
// response refers to it (an rvalue is kept).
class DefinitionDownloadResponse {
  public:
    DefinitionDownloadResponse();
    DefinitionDownloadResponse(const nlohmann::json& data);  // NOLINT: stands for the value
    DefinitionDownloadResponse(nlohmann::json&& data);       // NOLINT
    DefinitionDownloadResponse(DefinitionDownloadResponse&&) noexcept;
    DefinitionDownloadResponse& operator=(DefinitionDownloadResponse&&) noexcept;
    ~DefinitionDownloadResponse();

    // Reads the JSON text of the data value, or, with `member`, of an object
    // whose member of that name is the data value (an API envelope and its
    // "data"; null when absent). The text must be valid JSON: the library's
    // parse_error otherwise, exactly as nlohmann::json::parse raises it.
    static DefinitionDownloadResponse Parse(std::string_view text, const std::string& member = "");

    // The data value; packed objects are empty in it.
    const nlohmann::json& Value() const { return *value_; }
    // The whole text's value (the envelope) when parsed with a member.
    const nlohmann::json& Document() const { return *root_; }
    bool is_null() const { return value_->is_null(); }

    // Calls visit(key, value) for each member of `object`, a value inside
    // Value(), in key order and, for a key given twice, with the last value:
    // as iterating the JSON object would, including its errors for values that
    // are no object. The value passed is only valid during the call.
    template <typename Visit>
    void ForEachMember(const nlohmann::json& object, Visit&& visit) const {
        const auto packed = packed_.find(&object);
        if (packed == packed_.end()) {
            for (auto it = object.begin(); it != object.end(); ++it) {
                visit(it.key(), it.value());
            }
            return;
        }
        // One value of each shape, refilled for every member: no allocation per member.
        nlohmann::json text = "";
        nlohmann::json record = {{"hash", ""}, {"preHash", ""}};
        auto& text_value = text.get_ref<std::string&>();
        auto& hash = record["hash"].get_ref<std::string&>();
        auto& pre_hash = record["preHash"].get_ref<std::string&>();
        std::string key;
        for (const size_t index : MemberOrder(packed->second)) {
            const Member& member = members_[packed->second][index];
            key.assign(member.key);
            switch (member.kind) {
                case Member::kString:
                    text_value.assign(member.first);
                    visit(key, text);
                    break;
                case Member::kHashRecord:
                    hash.assign(member.first);
                    pre_hash.assign(member.second);
                    visit(key, record);
                    break;
                case Member::kOther:
                    visit(key, others_[member.other]);
                    break;
            }
        }
    }

    struct Member {
        enum Kind : unsigned char { kString, kHashRecord, kOther };
        std::string_view key;
        std::string_view first;   // the string, or "hash"
        std::string_view second;  // "preHash"
        size_t other = 0;         // index in others_
        Kind kind = kString;
    };

  private:
    friend class FeedBuilder;

    // Indexes of the object's members, sorted by key, the last of equal keys only.
    std::vector<size_t> MemberOrder(size_t object) const;

    std::unique_ptr<nlohmann::json> owned_;
    const nlohmann::json* root_;
    const nlohmann::json* value_;
    // Packed objects by their place in the tree, and their members.
    std::unordered_map<const nlohmann::json*, size_t> packed_;
    std::vector<std::deque<Member>> members_;
    std::vector<nlohmann::json> others_;
    std::vector<std::unique_ptr<char[]>> text_blocks_;
};

}  // namespace Kestrin::Definitions
