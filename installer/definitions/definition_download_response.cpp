/*
 * Turns the JSON of a definition download into a tree, except that the members of the large
 * definition objects are kept as flat entries whose text lies in shared blocks. Parse runs
 * nlohmann's SAX parser over a FeedBuilder, which tracks the open containers on a stack and gives
 * each a role that decides where the values inside it go. Finish has to follow the parse: it links
 * each packed object's place in the tree, where an empty object is left, to its entries.
 * MemberOrder then gives those entries in key order.
 */
#include "definitions/definition_download_response.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace Kestrin::Definitions {

namespace {

using json = nlohmann::json;

// What root_ and value_ point at when there is no value, so that they can be dereferenced without
// a null check.
const json kNull;

// Where the definition objects are: data["block"][i]["signatures"],
// data["report"][i]["signatures"] and data["active"].
constexpr int kBlock = 0;
constexpr int kReport = 1;
constexpr int kActive = 2;
const char* const kListNames[] = {"block", "report"};

// Packed text is kept in blocks of this size, so that a large feed never
// needs one reallocation of everything read so far.
constexpr size_t kTextBlock = 1 << 20;

}  // namespace

// Builds a response from the parser's events: an ordinary tree, except that
// the members of the definition objects are packed as they arrive.
class FeedBuilder {
  public:
    FeedBuilder(DefinitionDownloadResponse& response, std::string member)
        : response_(response), member_(std::move(member)) {}

    bool null() { return Value(json()); }
    bool boolean(bool value) { return Value(json(value)); }
    bool number_integer(json::number_integer_t value) { return Value(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return Value(json(value)); }
    bool number_float(json::number_float_t value, const std::string& text) {
        // Refused as the library's own parser refuses it: no feed value is infinite.
        if (!std::isfinite(value)) {
            throw json::out_of_range::create(406, "number overflow parsing '" + text + "'",
                                             nullptr);
        }
        return Value(json(value));
    }
    bool binary(json::binary_t& value) { return Value(json(std::move(value))); }

    // Strings do not go straight to Value, because two kinds skip building a json: the hashes of a
    // record and a string member of a packed object.
    bool string(std::string& value) {
        if (InRecord()) {
            if (key_ == "hash" || key_ == "preHash") {
                (key_ == "hash" ? record_.hash : record_.pre_hash) = std::move(value);
                return true;
            }
            RecordToTree();
        }
        if (InPackedObject()) {
            Pack(DefinitionDownloadResponse::Member{
                Store(key_), Store(value), {}, 0, DefinitionDownloadResponse::Member::kString});
            return true;
        }
        return Value(json(std::move(value)));
    }

    // One slot serves all depths: a nested key overwrites the outer one, which is why Start saves
    // member_key_.
    bool key(std::string& value) {
        key_ = std::move(value);
        return true;
    }

    bool start_object(size_t) { return Start(json::object()); }
    bool start_array(size_t) { return Start(json::array()); }
    bool end_object() { return End(); }
    bool end_array() { return End(); }

    template <class Exception>
    bool parse_error(size_t, const std::string&, const Exception& error) {
        // Thrown, not returned as false, so Parse need not look at the result of sax_parse.
        throw error;
    }

    // Points the response at the parsed value and its packed objects.
    void Finish() {
        response_.root_ = response_.owned_.get();
        response_.value_ = response_.root_;
        if (!member_.empty()) {
            const auto found = response_.root_->is_object() ? response_.root_->find(member_)
                                                            : response_.root_->end();
            // A missing member, or a root that is not an object, leaves the value null.
            response_.value_ = found == response_.root_->end() ? &kNull : &*found;
        }
        const json& data = *response_.value_;
        // The addresses are taken now because arrays that grew during the parse may have moved
        // their elements. at() finds each path, since RoleOf erases those whose value was
        // replaced.
        for (const auto& [where, object] : paths_) {
            const json& packed =
                where.first == kActive
                    ? data.at("active")
                    : data.at(kListNames[where.first]).at(where.second).at("signatures");
            response_.packed_.emplace(&packed, object);
        }
    }

  private:
    // kRecord: a member that so far is a {"hash", "preHash"} record, read
    // without a tree; kMember: any other member, built as a tree.
    enum class Role { kEnvelope, kData, kList, kClassification, kPacked, kRecord, kMember, kPlain };

    // An open container. value points into the tree or at member_value_, and stays valid because
    // only the top container grows; list and index matter just for lists, their classifications
    // and packed objects.
    struct Frame {
        json* value;
        Role role;
        int list;
        size_t index;
    };

    bool InPackedObject() const { return !stack_.empty() && stack_.back().role == Role::kPacked; }
    bool InRecord() const { return !stack_.empty() && stack_.back().role == Role::kRecord; }

    json RecordTree() {
        json tree = json::object();
        // The strings are moved out, so this works once per record; Start empties record_ for the
        // next.
        if (record_.hash) tree["hash"] = std::move(*record_.hash);
        if (record_.pre_hash) tree["preHash"] = std::move(*record_.pre_hash);
        return tree;
    }

    // The record read so far is not one: it goes on as a tree.
    void RecordToTree() {
        // The frame already points at member_value_, so later values land in this tree.
        member_value_ = RecordTree();
        stack_.back().role = Role::kMember;
    }

    // The role of a value about to be placed below the top frame.
    Frame RoleOf(bool is_object, bool is_array) {
        // With member "data", {"data": {"block": [{"signatures": {}}]}} opens as kEnvelope, kData,
        // kList, kClassification with index 0, then kPacked with the path {kBlock, 0}.
        if (stack_.empty()) {
            return {nullptr, member_.empty() ? Role::kData : Role::kEnvelope, 0, 0};
        }
        const Frame& parent = stack_.back();
        // key_ may be left over from earlier when the parent is an array, so a name counts only
        // inside an object.
        const bool keyed = parent.value->is_object();
        if (parent.role == Role::kEnvelope && keyed && key_ == member_) {
            paths_.clear();  // a repeated member replaces the whole value
            return {nullptr, Role::kData, 0, 0};
        }
        if (parent.role == Role::kData && keyed) {
            for (int list : {kBlock, kReport}) {
                if (key_ == kListNames[list]) {
                    ForgetList(list);
                    return {nullptr, is_array ? Role::kList : Role::kPlain, list, 0};
                }
            }
            if (key_ == "active") {
                paths_.erase({kActive, 0});
                return {nullptr, is_object ? Role::kPacked : Role::kPlain, kActive, 0};
            }
        }
        if (parent.role == Role::kList) {
            // The element is not placed yet, so the present size is its index: the third gets 2.
            return {nullptr, is_object ? Role::kClassification : Role::kPlain, parent.list,
                    parent.value->size()};
        }
        if (parent.role == Role::kClassification && keyed && key_ == "signatures") {
            paths_.erase({parent.list, parent.index});
            return {nullptr, is_object ? Role::kPacked : Role::kPlain, parent.list, parent.index};
        }
        return {nullptr, Role::kPlain, 0, 0};
    }

    void ForgetList(int list) {
        for (auto it = paths_.begin(); it != paths_.end();) {
            it = it->first.first == list ? paths_.erase(it) : std::next(it);
        }
    }

    // Puts the value where the parser stands; returns where it went.
    json* Place(json&& value) {
        if (stack_.empty()) {
            response_.owned_ = std::make_unique<json>(std::move(value));
            return response_.owned_.get();
        }
        json& parent = *stack_.back().value;
        if (parent.is_object()) {
            // A repeated key finds its old slot, and the later value replaces the earlier.
            json& slot = parent[key_];
            slot = std::move(value);
            return &slot;
        }
        parent.push_back(std::move(value));
        return &parent.back();
    }

    bool Value(json&& value) {
        if (InRecord()) {
            RecordToTree();
        }
        if (InPackedObject()) {
            // others_ holds the values that are neither strings nor hash records; the packed entry
            // keeps the index.
            response_.others_.push_back(std::move(value));
            Pack(DefinitionDownloadResponse::Member{Store(key_),
                                                    {},
                                                    {},
                                                    response_.others_.size() - 1,
                                                    DefinitionDownloadResponse::Member::kOther});
            return true;
        }
        RoleOf(false, false);  // a value in place of a packed object replaces it
        Place(std::move(value));
        return true;
    }

    bool Start(json&& container) {
        if (InRecord()) {
            RecordToTree();
        }
        if (InPackedObject()) {
            // A member's own value is read whole, then packed when it ends.
            member_key_ = key_;
            record_ = {};
            // An object starts as a record, since no key has contradicted that yet; an array
            // cannot be one.
            const Role role = container.is_object() ? Role::kRecord : Role::kMember;
            member_value_ = std::move(container);
            stack_.push_back({&member_value_, role, 0, 0});
            return true;
        }
        Frame frame = RoleOf(container.is_object(), container.is_array());
        frame.value = Place(std::move(container));
        if (frame.role == Role::kPacked) {
            // The index of the list of entries added on the next line. Packed objects do not nest,
            // so until this one ends Pack can write to the last list.
            paths_[{frame.list, frame.index}] = response_.members_.size();
            response_.members_.emplace_back();
        }
        stack_.push_back(frame);
        return true;
    }

    bool End() {
        const Role role = stack_.back().role;
        stack_.pop_back();
        // Any other key or kind of value would have changed the role, so with both strings set the
        // record has nothing else.
        if (role == Role::kRecord && record_.hash && record_.pre_hash) {
            using Member = DefinitionDownloadResponse::Member;
            Pack(Member{Store(member_key_), Store(*record_.hash), Store(*record_.pre_hash), 0,
                        Member::kHashRecord});
        } else if (role == Role::kRecord) {
            member_value_ = RecordTree();
            PackMember();
        } else if (role == Role::kMember) {
            PackMember();
        }
        return true;
    }

    void PackMember() {
        using Member = DefinitionDownloadResponse::Member;
        const auto text = [this](const char* name) -> const std::string* {
            const auto found = member_value_.find(name);
            return found != member_value_.end() && found->is_string()
                       ? found->get_ptr<const std::string*>()
                       : nullptr;
        };
        const std::string* hash = member_value_.is_object() ? text("hash") : nullptr;
        const std::string* pre_hash = member_value_.is_object() ? text("preHash") : nullptr;
        // A tree can still turn out to be a record: in {"hash": null, "hash": "a", "preHash": "b"}
        // the null forces a tree, then the repeated key replaces it. An object with further
        // members is kept whole.
        if (hash != nullptr && pre_hash != nullptr && member_value_.size() == 2) {
            Pack(
                Member{Store(member_key_), Store(*hash), Store(*pre_hash), 0, Member::kHashRecord});
        } else {
            response_.others_.push_back(std::move(member_value_));
            Pack(Member{Store(member_key_), {}, {}, response_.others_.size() - 1, Member::kOther});
        }
        member_value_ = json();
    }

    void Pack(DefinitionDownloadResponse::Member member) {
        response_.members_.back().push_back(member);
    }

    // Copies the text into the current block and returns a view of it. Blocks are not resized, so
    // the view holds when more are added. With 1048570 of 1048576 bytes used, ten more do not fit
    // in the 6 left and open a new block.
    std::string_view Store(std::string_view text) {
        if (text.empty()) return {};  // there may be no block yet
        if (text.size() > kTextBlock - used_) {
            response_.text_blocks_.push_back(
                std::make_unique<char[]>(std::max(kTextBlock, text.size())));
            used_ = text.size() > kTextBlock ? kTextBlock : 0;
            if (text.size() > kTextBlock) {
                // A value larger than a block has a block of its own, already full.
                char* own = response_.text_blocks_.back().get();
                std::memcpy(own, text.data(), text.size());
                return {own, text.size()};
            }
        }
        char* at = response_.text_blocks_.back().get() + used_;
        std::memcpy(at, text.data(), text.size());
        used_ += text.size();
        return {at, text.size()};
    }

    DefinitionDownloadResponse& response_;
    std::string member_;
    std::vector<Frame> stack_;
    std::string key_;
    std::string member_key_;
    json member_value_;
    struct {
        std::optional<std::string> hash;
        std::optional<std::string> pre_hash;
    } record_;
    // Packed objects by list (or kActive) and classification index.
    std::map<std::pair<int, size_t>, size_t> paths_;
    // Starts as if a block were full, so the first text that is not empty allocates one.
    size_t used_ = kTextBlock;
};

DefinitionDownloadResponse::DefinitionDownloadResponse() : root_(&kNull), value_(&kNull) {}

// Borrows the data, which has to outlive this object; the constructor below takes ownership
// instead.
DefinitionDownloadResponse::DefinitionDownloadResponse(const nlohmann::json& data)
    : root_(&data), value_(&data) {}

DefinitionDownloadResponse::DefinitionDownloadResponse(nlohmann::json&& data)
    : owned_(std::make_unique<nlohmann::json>(std::move(data))),
      root_(owned_.get()),
      value_(owned_.get()) {}

// Moving keeps the pointers and views right: the tree and the text blocks are on the heap, and
// only their owners change hands.
DefinitionDownloadResponse::DefinitionDownloadResponse(DefinitionDownloadResponse&&) noexcept =
    default;
DefinitionDownloadResponse& DefinitionDownloadResponse::operator=(
    DefinitionDownloadResponse&&) noexcept = default;
DefinitionDownloadResponse::~DefinitionDownloadResponse() = default;

// With an empty member the whole text is the value; otherwise the value is what the root object
// holds under that name.
DefinitionDownloadResponse DefinitionDownloadResponse::Parse(std::string_view text,
                                                             const std::string& member) {
    DefinitionDownloadResponse response;
    FeedBuilder builder(response, member);
    json::sax_parse(text, &builder);
    builder.Finish();
    return response;
}

// Sorts indexes, not the entries. Keys b, a, b give 1, 0, 2; the stable sort keeps equal keys in
// the order given, so the last of each run is the latest, and the result is 1, 2.
std::vector<size_t> DefinitionDownloadResponse::MemberOrder(size_t object) const {
    const std::deque<Member>& members = members_[object];
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&members](size_t a, size_t b) { return members[a].key < members[b].key; });
    // Of members with the same key, the last one given counts.
    size_t kept = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && members[order[i]].key == members[order[i + 1]].key) {
            continue;
        }
        order[kept++] = order[i];
    }
    order.resize(kept);
    return order;
}

}  // namespace Kestrin::Definitions
