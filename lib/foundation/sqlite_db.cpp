/*
 * Wraps a SQLite connection so that a damaged database file is replaced by a fresh one while
 * callers carry on. When a step reports corruption, Execute has the database delete the file, open
 * it and set it up again, then retries on the new connection. A generation counter, raised at each
 * open, tells statements that their prepared form belongs to an older connection. The database and
 * its statements share one mutex that is not recursive, so code holding it must not call a method
 * that takes it.
 */
#include "foundation/sqlite_db.h"

#include <utility>

#include "foundation/filesystem.h"
#include "foundation/strings.h"
#include "sqlite_native.h"

namespace Kestrin::SQL {

namespace {

constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFormat = 24;
constexpr int kSqliteNotADatabase = 26;

bool IsCorruption(const ::SQLite::Exception& e) {
    // Extended codes keep the primary code in their low byte: 267 is 256 + 11 and counts as
    // corruption. The -1 thrown below becomes 255 and does not.
    const int primary = e.getErrorCode() & 0xff;
    return primary == kSqliteCorrupt || primary == kSqliteFormat || primary == kSqliteNotADatabase;
}

struct ParameterBinder {
    ::SQLite::Statement& statement;
    int index;

    void operator()(std::nullptr_t) const { statement.bind(index); }
    void operator()(int64_t value) const { statement.bind(index, value); }
    void operator()(const std::string& value) const { statement.bind(index, value); }
};

}  // namespace

SQLiteDB::SQLiteDB(const std::string& path, const std::string& key) : path_(path), key_(key) {}

SQLiteDB::~SQLiteDB() = default;

void SQLiteDB::OpenDb(int flags) {
    open_flags_ = flags;
    // SQLiteCpp opens with sqlite3_open_v2, closes a half-open handle and
    // throws with SQLite's message and codes, then sets the busy timeout.
    auto connection = std::make_unique<::SQLite::Database>(path_, flags, kBusyTimeoutMs);
    // A connection with statements still prepared on it cannot close.
    DropCachedStatements();
    connection_ = std::move(connection);
    ++generation_;
    // The key has to be set before anything else reads the database, so this comes ahead of
    // ValidateDb.
    if (!key_.empty()) {
        const int result = Native::Key(connection_->getHandle(), key_);
        if (result != 0) {
            throw ::SQLite::Exception(connection_->getHandle(), result);
        }
    }
}

void SQLiteDB::Open(int flags) {
    OpenDb(flags);
    if (!ValidateDb()) {
        SetupDb();
    }
}

bool SQLiteDB::InTransaction() {
    std::lock_guard<std::mutex> guard(lock_);
    return connection_ && Native::InTransaction(connection_->getHandle());
}

void SQLiteDB::ExecuteCached(const std::string& query,
                             std::vector<SQLiteStatementWrapper::Value> parameters) {
    // Entries are keyed by the exact query text, so changing values belong in the parameters;
    // written into the query, they would add an entry for each value.
    std::unique_ptr<SQLiteStatementWrapper>& statement = cached_[query];
    if (!statement) {
        statement = std::make_unique<SQLiteStatementWrapper>(*this, query, std::move(parameters));
    } else {
        statement->Rebind(std::move(parameters));
    }
    while (statement->Execute()) {
    }
}

void SQLiteDB::DropCachedStatements() {
    for (auto& [query, statement] : cached_) {
        // The wrapper keeps its query and parameters, so its next run can prepare and bind again.
        statement->statement_.reset();
        statement->needs_preparing_ = true;
    }
}

void SQLiteDB::Rebuild() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        DropCachedStatements();
        // The connection is closed before its file is removed. The flags of the first open are
        // used again and must allow SQLite to create the file.
        connection_.reset();
        Utilities::File::RemoveFile(path_);
    }
    // Setup statements take the lock themselves.
    Open(open_flags_);
}

SQLiteStatementWrapper::SQLiteStatementWrapper(SQLiteDB& database, std::string query,
                                               std::vector<Value> parameters)
    : lock_(&database.lock_),
      database_(&database),
      query_(std::move(query)),
      parameters_(std::move(parameters)) {}

void SQLiteStatementWrapper::BindParameters() {
    for (size_t i = 0; i < parameters_.size(); ++i) {
        // SQLite numbers parameters from 1, the vector from 0.
        std::visit(ParameterBinder{*statement_, static_cast<int>(i + 1)}, parameters_[i]);
    }
}

// The caller holds the lock. A true result means that a row is ready, false that the statement has
// finished.
bool SQLiteStatementWrapper::PrepareAndStep() {
    if (needs_preparing_ || prepared_generation_ != database_->generation_) {
        if (!database_->connection_) {
            throw ::SQLite::Exception("Database is not open.", -1);
        }
        statement_ = std::make_unique<::SQLite::Statement>(*database_->connection_, query_);
        BindParameters();
        prepared_generation_ = database_->generation_;
        needs_preparing_ = false;
    }
    return statement_->executeStep();
}

void SQLiteStatementWrapper::Rebind(std::vector<Value> parameters) {
    std::lock_guard<std::mutex> guard(*lock_);
    parameters_ = std::move(parameters);
    if (needs_preparing_ || !statement_ || prepared_generation_ != database_->generation_) {
        needs_preparing_ = true;  // bound when prepared
        return;
    }
    // A statement whose last step failed is prepared afresh.
    if (statement_->tryReset() != 0) {
        needs_preparing_ = true;
        return;
    }
    // A reset alone keeps the old bindings; once cleared, parameters that a shorter list leaves
    // out are NULL.
    statement_->clearBindings();
    BindParameters();
}

// The lock ends with the try block, so that Rebuild can take it. This statement is dropped before
// the rebuild because it would keep the old connection from closing. A second failure goes to the
// caller.
bool SQLiteStatementWrapper::Execute() {
    try {
        std::lock_guard<std::mutex> guard(*lock_);
        return PrepareAndStep();
    } catch (const ::SQLite::Exception& e) {
        if (!IsCorruption(e)) {
            throw;
        }
    }
    // The file is damaged: start over on an empty one and retry once.
    statement_.reset();
    needs_preparing_ = true;
    database_->Rebuild();
    std::lock_guard<std::mutex> guard(*lock_);
    return PrepareAndStep();
}

::SQLite::Column SQLiteStatementWrapper::GetColumn(int index) {
    std::lock_guard<std::mutex> guard(*lock_);
    if (!statement_ || !statement_->hasRow()) {
        throw ::SQLite::Exception(
            "No row to get a column from. executeStep() was not called, or returned false.", -1);
    }
    if (index < 0 || index >= statement_->getColumnCount()) {
        throw ::SQLite::Exception("Column index out of range.", -1);
    }
    return statement_->getColumn(index);
}

void ExecuteStatement(SQLiteDB& database, const std::string& query,
                      std::vector<SQLiteStatementWrapper::Value> parameters) {
    SQLiteStatementWrapper statement(database, query, std::move(parameters));
    while (statement.Execute()) {
    }
}

SQLiteTransaction::SQLiteTransaction(SQLiteDB& database) : database_(database) {
    // Inside a transaction that is already running, open_ is not set here, so neither Commit nor
    // the destructor ends the outer one.
    if (!database_.InTransaction()) {
        ExecuteStatement(database_, "BEGIN");
        open_ = true;
    }
}

SQLiteTransaction::~SQLiteTransaction() {
    if (!open_) {
        return;
    }
    try {
        Commit();
        return;
    } catch (...) {
    }
    // Keep the connection usable: a transaction that cannot commit is
    // abandoned rather than left open under later statements.
    try {
        if (database_.InTransaction()) {
            ExecuteStatement(database_, "ROLLBACK");
        }
    } catch (...) {
    }
}

void SQLiteTransaction::Commit() {
    if (!open_) {
        return;
    }
    // A rebuilt file has a new connection with no transaction to commit.
    if (database_.InTransaction()) {
        ExecuteStatement(database_, "COMMIT");
    }
    // Not reached when COMMIT throws, so the destructor then tries once more and rolls back if
    // that fails too.
    open_ = false;
}

}  // namespace Kestrin::SQL
