/*
 * Turns downloaded feeds into rows of a definition database. Update asks the downloader for what
 * is newer than the database's stored token and hands a non-null answer to ApplyDownload, which
 * runs the subclass's AddOrUpdateDefinitions, then the deletions, then stores the new token.
 * Subclasses differ in where they find the entries and what shape a value must have. They walk
 * entries through the response's ForEachMember, since large objects look empty when iterated
 * directly.
 */
#include "definitions/definition_updater.h"

#include <utility>

#include "foundation/strings.h"

namespace Kestrin::Definitions {

namespace {

// Stores a {"hash": string, "preHash": string} record as two rows whose payload
// is `key`: the hash under `list_name`, the pre-hash under "prehash". Anything
// else is skipped.
bool AddHashRecord(DefinitionDatabase& database, const std::string& key,
                   const nlohmann::json& value, const std::string& list_name, int class_id) {
    if (!value.is_object()) {
        return false;
    }
    const auto hash_it = value.find("hash");
    const auto pre_hash_it = value.find("preHash");
    // Both fields are checked before anything is written, so a malformed record never leaves just
    // one of its two rows.
    if (hash_it == value.end() || !hash_it->is_string() || pre_hash_it == value.end() ||
        !pre_hash_it->is_string()) {
        return false;
    }
    // The hash is the row id and the signature key the payload: key "k1" with hash "aa" and
    // preHash "bb" in list "block", class 3, gives (aa, k1, block, 3) and (bb, k1, prehash, 3).
    database.AddUpdateDefinition(hash_it->get_ref<const std::string&>(), key, list_name, class_id);
    database.AddUpdateDefinition(pre_hash_it->get_ref<const std::string&>(), key, "prehash",
                                 class_id);
    return true;
}

// The "active" object of a whitelist feed, or null.
const nlohmann::json* ActiveEntries(const nlohmann::json& data) {
    if (!data.is_object()) {
        return nullptr;
    }
    const auto active = data.find("active");
    // The pointer must refer to the element inside the response's own tree. ForEachMember
    // recognises packed objects by address, so a copy would be read as an empty object.
    return active != data.end() && active->is_object() ? &*active : nullptr;
}

// Stores each member of a whitelist feed's "active" object with `add`, in one transaction; false
// when the feed has none.
template <typename Add>
bool AddActiveEntries(DefinitionDatabase& database, const DefinitionDownloadResponse& response,
                      Add&& add) {
    const nlohmann::json* active = ActiveEntries(response.Value());
    if (active == nullptr) {
        return false;
    }
    FeedTransaction transaction(database);
    bool visited = false;
    response.ForEachMember(*active, [&](const std::string& key, const nlohmann::json& value) {
        // Set even if `add` skips the value, so true means an entry was seen, not that a row was
        // written.
        visited = true;
        add(key, value);
    });
    transaction.Commit();
    return visited;
}

}  // namespace

DefinitionDownloader::DefinitionDownloader(const DefinitionDownloadOptions& options)
    : url_(options.url), staging_(options.staging), client_(true, options.staging) {}

std::string DefinitionDownloader::GetUrlForToken(const std::string& token) const {
    return Utilities::String::FindAndReplace(url_, kUpdateURLReplaceToken, token);
}

DefinitionDownloadResponse DefinitionDownloader::Download(const std::string& token) {
    const std::string text = client_.GetEnvelopeText(GetUrlForToken(token));
    // An empty answer means nothing new; Update sees the null response and leaves the database
    // untouched.
    if (text.empty()) {
        return {};
    }
    DefinitionDownloadResponse response = DefinitionDownloadResponse::Parse(text, "data");
    // The status sits in the envelope beside "data", hence Document() instead of Value().
    Web::CheckEnvelopeStatus(response.Document());
    return response;
}

DefinitionUpdater::DefinitionUpdater(std::shared_ptr<DefinitionDownloader> downloader,
                                     std::shared_ptr<DefinitionDatabase> database)
    : downloader_(std::move(downloader)), database_(std::move(database)) {
    // Uses the member because the parameter has been moved from. Both pointers must be non-null.
    database_->Open(SQL::kOpenReadWriteCreate);
}

bool DefinitionUpdater::Update() {
    const DefinitionDownloadResponse data = downloader_->Download(database_->GetLastUpdateToken());
    if (data.is_null()) {
        return false;
    }
    ApplyDownload(data);
    return true;
}

void DefinitionUpdater::ApplyDownload(const DefinitionDownloadResponse& response) {
    // The result is ignored on purpose of flow: a feed with no entries can still carry deletions
    // or a new token.
    AddOrUpdateDefinitions(response);
    const nlohmann::json& data = response.Value();
    if (!data.is_object()) {
        return;
    }
    const auto deleted = data.find("delete");
    // Deletions follow additions, so a key present in both ends up removed. A key that is not a
    // string throws, and the token below is then not stored.
    if (deleted != data.end()) {
        SQL::SQLiteTransaction transaction(*database_);
        // An array of keys, or an object whose values are the keys.
        for (const nlohmann::json& key : *deleted) {
            database_->RemoveDefinition(key.get<std::string>());
        }
        transaction.Commit();
    }
    // Stored last: if an earlier step throws, the old token remains and the next Update requests
    // the same span again. Rows already written are replaced by id.
    const auto version = data.find("versionKey");
    if (version != data.end()) {
        database_->SetLastUpdateToken(version->get<std::string>());
    }
}

ClassificationDefinitionUpdater::ClassificationDefinitionUpdater(
    std::shared_ptr<DefinitionDownloader> downloader, std::shared_ptr<DefinitionDatabase> database)
    : DefinitionUpdater(std::move(downloader), std::move(database)),
      list_names_{"block", "report"} {}

bool ClassificationDefinitionUpdater::AddOrUpdateDefinitions(
    const DefinitionDownloadResponse& response) {
    FeedTransaction transaction(*database_);
    const nlohmann::json& data = response.Value();
    bool visited = false;
    for (const std::string& list_name : list_names_) {
        if (!data.is_object() || !data.contains(list_name)) {
            continue;
        }
        for (const nlohmann::json& classification : data.at(list_name)) {
            visited = true;
            const std::string name = classification.at("classificationName").get<std::string>();
            // Kept as a reference for ForEachMember's address lookup. A classification lacking
            // either field throws and ends the feed.
            const nlohmann::json& signatures = classification.at("signatures");
            const int class_id = database_->GetOrAddClassification(name);
            // An array is refused: its members have no signature keys.
            response.ForEachMember(signatures,
                                   [&](const std::string& key, const nlohmann::json& value) {
                                       // Virtual call, so a subclass changes how a value is stored
                                       // while sharing this walk.
                                       AddOrUpdateDefinition(key, value, list_name, class_id);
                                   });
        }
    }
    transaction.Commit();
    return visited;
}

bool ClassificationDefinitionUpdater::AddOrUpdateDefinition(const std::string& key,
                                                            const nlohmann::json& value,
                                                            const std::string& listName,
                                                            const int& classId) {
    // Skips only this entry; the rest of the feed continues.
    if (!value.is_string()) {
        return false;
    }
    database_->AddUpdateDefinition(key, value.get<std::string>(), listName, classId);
    return true;
}

bool BlaclistHashClassificationDefinitionUpdater::AddOrUpdateDefinition(const std::string& key,
                                                                        const nlohmann::json& value,
                                                                        const std::string& listName,
                                                                        const int& classId) {
    return AddHashRecord(*database_, key, value, listName, classId);
}

bool WhitelistDefinitionUpdater::AddOrUpdateDefinitions(
    const DefinitionDownloadResponse& response) {
    return AddActiveEntries(
        *database_, response, [&](const std::string& key, const nlohmann::json& value) {
            // A value that is not a string throws here instead of being skipped. Class id -1 is
            // used because these entries have no classification.
            database_->AddUpdateDefinition(key, value.get<std::string>(), "whitelist", -1);
        });
}

bool WhitelistFileHashDefinitionUpdater::AddOrUpdateDefinitions(
    const DefinitionDownloadResponse& response) {
    return AddActiveEntries(*database_, response,
                            [&](const std::string& key, const nlohmann::json& value) {
                                // Malformed records are skipped, yet still count as visited.
                                AddHashRecord(*database_, key, value, "hash", -1);
                            });
}

}  // namespace Kestrin::Definitions
