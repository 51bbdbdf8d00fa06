#pragma once

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace Kestrin::SQL {

// SQLite open flags: read-write and create, what every owner passes.
inline constexpr int kOpenReadWriteCreate = 6;
inline constexpr int kBusyTimeoutMs = 300000;

class SQLiteStatementWrapper;

// One SQLite connection, keyed for page encryption when the key is not empty.
// Subclasses give the schema; statements run through SQLiteStatementWrapper.
class SQLiteDB {
  public:
    SQLiteDB(const std::string& path, const std::string& key);
    virtual ~SQLiteDB();
    SQLiteDB(const SQLiteDB&) = delete;
    SQLiteDB& operator=(const SQLiteDB&) = delete;

    virtual void SetupDb() = 0;
    virtual bool ValidateDb() = 0;
    // Opens (or reopens) the file; throws SQLite::Exception.
    virtual void OpenDb(int flags);

    // The owners' opening sequence: OpenDb, then SetupDb when ValidateDb fails.
    void Open(int flags = kOpenReadWriteCreate);

    // Runs a statement that is prepared once and kept with the connection,
    // for statements run many times in a row. One thread at a time.
    void ExecuteCached(const std::string& query,
                       std::vector<std::variant<std::nullptr_t, int64_t, std::string>> parameters);

    const std::string& GetPath() const { return path_; }
    // True while an explicit transaction is open on the connection.
    bool InTransaction();

  private:
    friend class SQLiteStatementWrapper;

    // Drops the connection, deletes the file and opens it anew with the schema.
    void Rebuild();
    // Finalizes the cached statements; they are prepared again when next run.
    void DropCachedStatements();

    std::unique_ptr<::SQLite::Database> connection_;
    std::mutex lock_;
    std::string path_;
    std::string key_;
    int32_t open_flags_ = 0;
    // Counts OpenDb calls: a statement prepared on an earlier connection is prepared again.
    uint64_t generation_ = 0;
    // Destroyed before the connection, which cannot close under live statements.
    std::map<std::string, std::unique_ptr<SQLiteStatementWrapper>> cached_;
};

// One statement on a database, run under the database's lock. Values are bound
// as parameters ("?" in the text), never spliced into it, and are bound again
// when a corrupt file forces the statement to be prepared on a rebuilt one.
class SQLiteStatementWrapper {
  public:
    using Value = std::variant<std::nullptr_t, int64_t, std::string>;

    SQLiteStatementWrapper(SQLiteDB& database, std::string query,
                           std::vector<Value> parameters = {});

    // Steps once: true for a row, false when done. A call after false fails
    // with SQLite's misuse code.
    bool Execute();
    ::SQLite::Column GetColumn(int index);
    // Makes the statement ready to run again with new parameter values.
    void Rebind(std::vector<Value> parameters);

  private:
    friend class SQLiteDB;

    bool PrepareAndStep();
    void BindParameters();

    std::unique_ptr<::SQLite::Statement> statement_;
    std::mutex* lock_;
    bool needs_preparing_ = true;
    uint64_t prepared_generation_ = 0;
    SQLiteDB* database_;
    std::string query_;
    std::vector<Value> parameters_;
};

// Runs the query to completion (all rows skipped).
void ExecuteStatement(SQLiteDB& database, const std::string& query,
                      std::vector<SQLiteStatementWrapper::Value> parameters = {});

// Groups the statements of one batch into one transaction. Whatever was
// written stays written: the destructor commits also when the batch failed
// half-way. Inside a transaction that is already open it does nothing.
class SQLiteTransaction {
  public:
    explicit SQLiteTransaction(SQLiteDB& database);
    ~SQLiteTransaction();
    SQLiteTransaction(const SQLiteTransaction&) = delete;
    SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;

    void Commit();

  private:
    SQLiteDB& database_;
    bool open_ = false;
};

}  // namespace Kestrin::SQL
