/*
 * Stores definitions, the names of their classifications and the token of the last update in an
 * SQLite database. The base class writes rows as they come; the variant for YARA rules first
 * compiles a new rule together with the stored ones, so an exception from compiling leaves the
 * table unchanged. FeedTransaction groups many additions: within a feed the compiler is kept from
 * one addition to the next, and it is dropped when the last open feed ends.
 */
#include "definitions/definition_database.h"

#include <vector>

#include "definitions/yara_validation.h"
#include "foundation/system.h"

namespace Kestrin::Definitions {

namespace {

using SQL::ExecuteStatement;
using SQL::SQLiteStatementWrapper;

}  // namespace

DefinitionDatabase::DefinitionDatabase(const DefinitionDatabaseOptions& options)
    : SQLiteDB(options.path, Utilities::System::GetMachineId()), options_(options) {}

// Needs a database without these tables: there is no IF NOT EXISTS, so a second run on the same
// database fails.
void DefinitionDatabase::SetupDb() {
    ExecuteStatement(*this,
                     "CREATE TABLE Definitions(id text PRIMARY KEY, payload text, meta text, "
                     "class_id integer)");
    ExecuteStatement(*this, "CREATE TABLE DefinitionsMeta(id PRIMARY KEY, token text)");
    ExecuteStatement(*this,
                     "CREATE TABLE Classifications(id INTEGER PRIMARY KEY, classification text)");
}

// Looks for one table's name, not for its columns or rows; an exception, such as one from a file
// that SQLite cannot read, counts as not valid.
bool DefinitionDatabase::ValidateDb() {
    try {
        SQLiteStatementWrapper statement(
            *this, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='Definitions'");
        return statement.Execute() && statement.GetColumn(0).getInt() == 1;
    } catch (const std::exception&) {
        return false;
    }
}

void DefinitionDatabase::AddUpdateDefinition(const std::string& id, const std::string& payload,
                                             const std::string& meta, const int& classId) {
    ValidateInput(payload);
    StoreDefinition(id, payload, meta, classId);
}

void DefinitionDatabase::StoreDefinition(const std::string& id, const std::string& payload,
                                         const std::string& meta, const int& classId) {
    // Feeds store rows by the hundred thousand: the statement is prepared once.
    static const std::string kInsert =
        "INSERT OR REPLACE INTO Definitions(id, payload, meta, class_id) VALUES(?,?,?,?);";
    ExecuteCached(kInsert, {id, payload, meta, int64_t{classId}});
}

void DefinitionDatabase::RemoveDefinition(const std::string& key) {
    ExecuteCached("DELETE FROM Definitions WHERE id =?", {key});
}

void DefinitionDatabase::ValidateInput(const std::string&) {}

// A missing row gives "0", through COALESCE. The token is read as bytes with their length, so NUL
// bytes inside it are kept.
std::string DefinitionDatabase::GetLastUpdateToken() {
    SQLiteStatementWrapper statement(
        *this, "SELECT COALESCE((SELECT token FROM DefinitionsMeta WHERE id = 1), '0')");
    if (!statement.Execute()) {
        return "";
    }
    const ::SQLite::Column column = statement.GetColumn(0);
    const char* bytes = static_cast<const char*>(column.getBlob());
    return bytes != nullptr ? std::string(bytes, static_cast<size_t>(column.getBytes())) : "";
}

void DefinitionDatabase::SetLastUpdateToken(const std::string& token) {
    ExecuteStatement(*this, "INSERT OR REPLACE INTO DefinitionsMeta(id, token) VALUES(1,?) ",
                     {token});
}

bool DefinitionDatabase::IsStored(const std::string& id) {
    SQLiteStatementWrapper statement(*this, "SELECT 1 FROM Definitions WHERE id = ?", {id});
    return statement.Execute();
}

FeedTransaction::FeedTransaction(DefinitionDatabase& database)
    : database_(database), transaction_(database) {
    // Counted after transaction_ was constructed: if that throws, the destructor does not run and
    // the count stays right.
    ++database_.feeds_;
}

// transaction_ is destroyed after this body, so OnFeedEnd runs before that, with or without a
// Commit.
FeedTransaction::~FeedTransaction() {
    if (--database_.feeds_ == 0) {
        database_.OnFeedEnd();
    }
}

void FeedTransaction::Commit() {
    transaction_.Commit();
}

// Looks the name up again after inserting, to get the id SQLite gave it; -1 means that it was not
// found even then. The inner block destroys the first statement before the insert.
int DefinitionDatabase::GetOrAddClassification(const std::string& name) {
    const std::string select = "SELECT id FROM Classifications WHERE classification = ?;";
    {
        SQLiteStatementWrapper statement(*this, select, {name});
        if (statement.Execute()) {
            return statement.GetColumn(0).getInt();
        }
    }
    ExecuteStatement(*this, "INSERT INTO Classifications (classification) VALUES(?);", {name});
    SQLiteStatementWrapper statement(*this, select, {name});
    return statement.Execute() ? statement.GetColumn(0).getInt() : -1;
}

// The key here is the payload, not the id, so one call can delete several rows.
void FileHashDefinitionDatabase::RemoveDefinition(const std::string& key) {
    ExecuteCached("DELETE FROM Definitions WHERE payload =?", {key});
}

YaraDefinitionDatabase::YaraDefinitionDatabase(const DefinitionDatabaseOptions& options)
    : DefinitionDatabase(options) {}

YaraDefinitionDatabase::~YaraDefinitionDatabase() = default;

// Outside a feed each addition compiles the stored rules along with the new one. For 1000 new
// rules in an empty table that is 1 + 2 + ... + 1000 = 500500 rules compiled; within a feed, a
// compiler that stays usable takes 1000.
void YaraDefinitionDatabase::AddUpdateDefinition(const std::string& id, const std::string& payload,
                                                 const std::string& meta, const int& classId) {
    if (!InFeed()) {
        CompileWith(payload, id);
        StoreDefinition(id, payload, meta, classId);
        return;
    }
    // Compiling every stored rule again for each addition made a feed's cost
    // grow with the square of its rules.
    if (!compiler_ || !compiler_->Usable() || IsStored(id)) {
        // A stored id means a replacement: the old rule may already be in the compiler, so another
        // is built without it. It is assigned only when complete, so an exception from Add in the
        // loop leaves compiler_ empty.
        compiler_.reset();
        auto compiler = std::make_unique<Yara::RuleSetCompiler>();
        for (const std::string& rule : StoredRules(id)) {
            compiler->Add(rule);
        }
        compiler_ = std::move(compiler);
    }
    compiler_->Add(payload);
    try {
        StoreDefinition(id, payload, meta, classId);
    } catch (...) {
        compiler_.reset();  // it holds a rule that was not stored
        throw;
    }
}

void YaraDefinitionDatabase::RemoveDefinition(const std::string& key) {
    compiler_.reset();
    DefinitionDatabase::RemoveDefinition(key);
}

void YaraDefinitionDatabase::ValidateInput(const std::string& rule) {
    CompileWith(rule, std::nullopt);
}

void YaraDefinitionDatabase::OpenDb(int flags) {
    compiler_.reset();  // a reopened (or rebuilt) file holds other rules
    DefinitionDatabase::OpenDb(flags);
}

void YaraDefinitionDatabase::OnFeedEnd() {
    compiler_.reset();
}

// The rule stored under replaced_id is left out, so that its old and new text are not compiled
// together.
void YaraDefinitionDatabase::CompileWith(const std::string& rule,
                                         const std::optional<std::string>& replaced_id) {
    std::vector<std::string> rules = StoredRules(replaced_id);
    rules.push_back(rule);
    Yara::CompileRules(rules);
}

std::vector<std::string> YaraDefinitionDatabase::StoredRules(
    const std::optional<std::string>& skipped_id) {
    std::vector<std::string> rules;
    SQLiteStatementWrapper statement(*this, "SELECT id, payload, meta FROM Definitions");
    while (statement.Execute()) {
        if (skipped_id && statement.GetColumn(0).getString() == *skipped_id) {
            continue;
        }
        rules.push_back(statement.GetColumn(1).getString());
    }
    return rules;
}

}  // namespace Kestrin::Definitions
