#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "definitions/definition_database.h"
#include "definitions/definition_download_response.h"
#include "web/api_web_client.h"

namespace Kestrin::Definitions {

// Stands in a feed URL for the database's last update token.
inline constexpr const char* kUpdateURLReplaceToken = "$LASTUPDATETOKEN$";

struct DefinitionDownloadOptions {
    std::string url;
    bool staging = false;
};

// Where one feed is fetched from, and the client that fetches it (masked
// transport required). Another thread may cancel a running request through
// GetClient().cancelRequested.
class DefinitionDownloader {
  public:
    explicit DefinitionDownloader(const DefinitionDownloadOptions& options);

    const std::string& GetUrl() const { return url_; }
    bool IsStaging() const { return staging_; }
    Web::KestrinAPIWebClient& GetClient() { return client_; }

    // The feed URL asking for everything newer than token.
    std::string GetUrlForToken(const std::string& token) const;
    // The feed's "data" for everything newer than token; null when nothing is
    // new. Read from the answer's text without a tree node per definition.
    DefinitionDownloadResponse Download(const std::string& token);

  private:
    std::string url_;
    bool staging_;
    Web::KestrinAPIWebClient client_;
};

// Turns one feed's data into rows of one database. The constructor opens the
// database and creates its schema when needed.
class DefinitionUpdater {
  public:
    DefinitionUpdater(std::shared_ptr<DefinitionDownloader> downloader,
                      std::shared_ptr<DefinitionDatabase> database);
    virtual ~DefinitionUpdater() = default;

    // Stores the feed's definitions; true when at least one entry was visited.
    // A feed is one transaction, and what was written before a failure stays.
    virtual bool AddOrUpdateDefinitions(const DefinitionDownloadResponse& data) = 0;

    // Fetches what is newer than the database's token and applies it. False
    // when the feed had nothing new.
    bool Update();
    // The feed's definitions, then its "delete" list, then its "versionKey"
    // as the new token. What was applied before a failure stays applied.
    void ApplyDownload(const DefinitionDownloadResponse& data);

    const std::shared_ptr<DefinitionDownloader>& GetDownloader() const { return downloader_; }
    const std::shared_ptr<DefinitionDatabase>& GetDatabase() const { return database_; }

  protected:
    std::shared_ptr<DefinitionDownloader> downloader_;
    std::shared_ptr<DefinitionDatabase> database_;
};

// Feeds with "block" and "report" lists of classifications mapping signature
// keys to certificate values or rule texts.
class ClassificationDefinitionUpdater : public DefinitionUpdater {
  public:
    ClassificationDefinitionUpdater(std::shared_ptr<DefinitionDownloader> downloader,
                                    std::shared_ptr<DefinitionDatabase> database);

    bool AddOrUpdateDefinitions(const DefinitionDownloadResponse& data) override;
    // True when a row was written; values of the wrong shape are skipped.
    virtual bool AddOrUpdateDefinition(const std::string& key, const nlohmann::json& value,
                                       const std::string& listName, const int& classId);

  protected:
    std::vector<std::string> list_names_;
};

// Classified feed whose values are {"hash", "preHash"} records: one hash row
// and one pre-hash row per signature key.
class BlaclistHashClassificationDefinitionUpdater : public ClassificationDefinitionUpdater {
  public:
    using ClassificationDefinitionUpdater::ClassificationDefinitionUpdater;

    bool AddOrUpdateDefinition(const std::string& key, const nlohmann::json& value,
                               const std::string& listName, const int& classId) override;
};

// "active" maps keys to certificate values.
class WhitelistDefinitionUpdater : public DefinitionUpdater {
  public:
    using DefinitionUpdater::DefinitionUpdater;

    bool AddOrUpdateDefinitions(const DefinitionDownloadResponse& data) override;
};

// "active" maps signature keys to {"hash", "preHash"} records.
class WhitelistFileHashDefinitionUpdater : public DefinitionUpdater {
  public:
    using DefinitionUpdater::DefinitionUpdater;

    bool AddOrUpdateDefinitions(const DefinitionDownloadResponse& data) override;
};

}  // namespace Kestrin::Definitions
