#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/sqlite_db.h"

namespace Kestrin::Yara {
class RuleSetCompiler;
}  // namespace Kestrin::Yara

namespace Kestrin::Definitions {

struct DefinitionDatabaseOptions {
    std::string path;
};

// One definition store: definitions, the last applied update token and the
// classification names. Keyed with the machine identifier.
class DefinitionDatabase : public SQL::SQLiteDB {
  public:
    explicit DefinitionDatabase(const DefinitionDatabaseOptions& options);

    void SetupDb() override;
    bool ValidateDb() override;

    // Inserts the row, replacing one with the same id.
    virtual void AddUpdateDefinition(const std::string& id, const std::string& payload,
                                     const std::string& meta, const int& classId);
    // Deletes the row whose id is key.
    virtual void RemoveDefinition(const std::string& key);
    // Checks a payload before it is stored (values are bound, so it is stored as
    // it stands). Throws when the payload must not be stored.
    virtual void ValidateInput(const std::string& payload);

    // The token of the last applied update, "0" for a new database.
    std::string GetLastUpdateToken();
    void SetLastUpdateToken(const std::string& token);

    // The id of the classification, inserted on first use; -1 if it cannot be read back.
    int GetOrAddClassification(const std::string& name);

  protected:
    friend class FeedTransaction;

    // Writes the row without validating the payload.
    void StoreDefinition(const std::string& id, const std::string& payload, const std::string& meta,
                         const int& classId);
    bool IsStored(const std::string& id);

    // A feed is being applied (FeedTransaction): a database may keep what it
    // needs to check one definition after another until the feed ends.
    bool InFeed() const { return feeds_ > 0; }
    virtual void OnFeedEnd() {}

  private:
    DefinitionDatabaseOptions options_;
    int feeds_ = 0;
};

// The writes of one feed: one transaction (whatever was written stays written,
// also when the feed fails half-way), and the span for which the database may
// keep state between additions.
class FeedTransaction {
  public:
    explicit FeedTransaction(DefinitionDatabase& database);
    ~FeedTransaction();
    FeedTransaction(const FeedTransaction&) = delete;
    FeedTransaction& operator=(const FeedTransaction&) = delete;

    void Commit();

  private:
    DefinitionDatabase& database_;
    SQL::SQLiteTransaction transaction_;
};

// Hash rows carry the signature key they belong to as payload; removing a key
// removes its hash row and its pre-hash row together.
class FileHashDefinitionDatabase : public DefinitionDatabase {
  public:
    using DefinitionDatabase::DefinitionDatabase;

    void RemoveDefinition(const std::string& key) override;
};

class BlacklistFileHashDefinitionDatabase : public FileHashDefinitionDatabase {
  public:
    using FileHashDefinitionDatabase::FileHashDefinitionDatabase;
};

class WhitelistFileHashDefinitionDatabase : public FileHashDefinitionDatabase {
  public:
    using FileHashDefinitionDatabase::FileHashDefinitionDatabase;
};

class BlacklistCertificateDefinitionDatabase : public DefinitionDatabase {
  public:
    using DefinitionDatabase::DefinitionDatabase;
};

class WhitelistCertificateDefinitionDatabase : public DefinitionDatabase {
  public:
    using DefinitionDatabase::DefinitionDatabase;
};

// YARA rules: a rule is stored only while the database's rules, with it,
// still compile as one set.
class YaraDefinitionDatabase : public DefinitionDatabase {
  public:
    explicit YaraDefinitionDatabase(const DefinitionDatabaseOptions& options);
    ~YaraDefinitionDatabase() override;

    // Replacing a rule checks the set as it will be: the stored rules without
    // the row being replaced, then the new rule. During a feed the rules
    // stored so far stay compiled, and each new rule is compiled onto them.
    void AddUpdateDefinition(const std::string& id, const std::string& payload,
                             const std::string& meta, const int& classId) override;
    void RemoveDefinition(const std::string& key) override;
    // Compiles the stored rules together with this one; throws
    // Yara::YaraCompileException.
    void ValidateInput(const std::string& rule) override;
    void OpenDb(int flags) override;

  protected:
    void OnFeedEnd() override;

  private:
    void CompileWith(const std::string& rule, const std::optional<std::string>& replaced_id);
    // The stored rule texts in row order, without the row `skipped_id`.
    std::vector<std::string> StoredRules(const std::optional<std::string>& skipped_id);

    // The stored rules compiled, while a feed is applied; null when they must
    // be compiled again (at the start, after a refusal, a removal or a replacement).
    std::unique_ptr<Yara::RuleSetCompiler> compiler_;
};

// File names below the run's staging directory.
inline constexpr const char* kBlacklistCertificateDatabaseFile = "cdd";
inline constexpr const char* kBlacklistFileHashDatabaseFile = "fdd";
inline constexpr const char* kWhitelistCertificateDatabaseFile = "wcdd";
inline constexpr const char* kWhitelistFileHashDatabaseFile = "wfdd";
inline constexpr const char* kYaraDatabaseFile = "ydd";

}  // namespace Kestrin::Definitions
