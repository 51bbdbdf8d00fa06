/*
 * Tests the SQLite wrapper against real files in a temporary directory, through a subclass that
 * supplies a schema of one table. The behaviour expected throughout is that a file which cannot be
 * read as a valid database is replaced by a new one with the schema set up again, both on opening
 * and in the middle of a statement call. Results are confirmed from outside the tested connection
 * where that matters, by a second connection or by the sqlite3 and sqlcipher programs, which must
 * be found on PATH.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/sqlite_db.h"
#include "test_support/files.h"

// Passed to posix_spawnp so that the child inherits the environment of the test.
extern char** environ;

namespace {

using Kestrin::SQL::ExecuteStatement;
using Kestrin::SQL::SQLiteDB;
using Kestrin::SQL::SQLiteStatementWrapper;
using Kestrin::SQL::SQLiteTransaction;
using ::testing::HasSubstr;
using ::testing::Not;

class PeopleDb : public SQLiteDB {
  public:
    using SQLiteDB::SQLiteDB;

    void SetupDb() override {
        // Lets a test tell a rebuilt file from one that was kept: 1 after the first Open, 2 after
        // one rebuild.
        ++setups;
        ExecuteStatement(*this, "CREATE TABLE People(name text, age integer)");
    }
    // True only if the schema query yields a row. An exception, as from a file that is not a
    // database, counts as not valid instead of leaving this method.
    bool ValidateDb() override {
        try {
            SQLiteStatementWrapper statement(
                *this, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='People'");
            return statement.Execute();
        } catch (const std::exception&) {
            return false;
        }
    }

    std::vector<std::string> Names() {
        std::vector<std::string> names;
        // Without deletions rowid grows with each insert, so the names come back in the order they
        // were written.
        SQLiteStatementWrapper statement(*this, "SELECT name FROM People ORDER BY rowid");
        while (statement.Execute()) {
            names.push_back(statement.GetColumn(0).getString());
        }
        return names;
    }

    int setups = 0;
};

// A status of -1 means that the program did not start or did not exit by itself, for example
// because a signal ended it.
struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a program directly (no shell) and collects its standard output and error.
CommandResult RunCommand(const std::vector<std::string>& arguments, const std::string& input = "") {
    int out_pipe[2];
    int in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // Standard error shares the pipe with standard output, so a test that looks for a leaked value
    // sees both.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    // The child must not keep the write end of its own input, or it would never see end of file
    // there.
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // The pointers refer into arguments, which outlives the spawn call. The cast is needed
        // because posix_spawnp takes char* without const.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    // The read loop below ends when no write end is left open, so the copy held by this process
    // has to be closed first.
    close(out_pipe[1]);
    CommandResult result;
    if (spawned == 0) {
        // The input is written before any output is read, so it should stay small enough for the
        // pipe to hold.
        if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) {
            result.output = "write failed";
        }
    }
    // Gives the program end of file on its input, which lets an interactive shell such as
    // sqlcipher finish.
    close(in_pipe[1]);
    char buffer[4096];
    ssize_t count = 0;
    while ((count = read(out_pipe[0], buffer, sizeof(buffer))) > 0) {
        result.output.append(buffer, static_cast<size_t>(count));
    }
    close(out_pipe[0]);
    // Waiting comes after the output is drained. The other way round, a child blocked on a full
    // pipe would never exit.
    if (spawned == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

class SQLiteDBTest : public ::testing::Test {
  protected:
    std::string PathOf(const std::string& name) const { return dir_.Path(name); }

    Kestrin::Testing::TempDir dir_{"sqlite-db-test"};
};

TEST_F(SQLiteDBTest, QuotedValueRoundTrips) {
    PeopleDb db(PathOf("people"), "secret");
    db.Open();
    ExecuteStatement(db, "INSERT INTO People(name, age) VALUES(?, ?)", {"O'Brien", int64_t{42}});
    ExecuteStatement(db, "INSERT INTO People(name, age) VALUES(?, ?)",
                     {"x'); DROP TABLE People; --", nullptr});
    // Both names come back unchanged, and the table is still there to be read, because bound
    // values are never parsed as SQL.
    EXPECT_EQ(db.Names(), (std::vector<std::string>{"O'Brien", "x'); DROP TABLE People; --"}));

    SQLiteStatementWrapper statement(db, "SELECT typeof(name), age FROM People WHERE name = ?",
                                     {"O'Brien"});
    ASSERT_TRUE(statement.Execute());
    // Stored as the spliced form would store it: text and a plain integer.
    EXPECT_EQ(statement.GetColumn(0).getString(), "text");
    EXPECT_EQ(statement.GetColumn(1).getInt(), 42);
}

TEST_F(SQLiteDBTest, ColumnAndStepErrors) {
    PeopleDb db(PathOf("people"), "");
    db.Open();
    ExecuteStatement(db, "INSERT INTO People(name, age) VALUES('a', 1)");
    SQLiteStatementWrapper statement(db, "SELECT name, age FROM People");
    try {
        // A statement has no current row until Execute has returned true.
        statement.GetColumn(0);
        FAIL() << "no row yet";
    } catch (const SQLite::Exception& e) {
        EXPECT_STREQ(e.what(),
                     "No row to get a column from. executeStep() was not called, or returned "
                     "false.");
        EXPECT_EQ(e.getErrorCode(), -1);
    }
    ASSERT_TRUE(statement.Execute());
    // The row has columns 0 and 1, so 2 is the first index past the end, and -1 tests the lower
    // bound.
    for (int index : {5, 2, -1}) {
        try {
            statement.GetColumn(index);
            FAIL() << index;
        } catch (const SQLite::Exception& e) {
            EXPECT_STREQ(e.what(), "Column index out of range.");
            EXPECT_EQ(e.getErrorCode(), -1);
        }
    }
    // The refused reads leave the current row usable.
    EXPECT_EQ(statement.GetColumn(1).getInt(), 1);
    EXPECT_FALSE(statement.Execute());
    try {
        statement.Execute();
        FAIL() << "stepping past the end";
    } catch (const SQLite::Exception& e) {
        // 21 is SQLITE_MISUSE. The previous call returned false at the end of the rows, and
        // stepping once more is an error and not a silent restart.
        EXPECT_EQ(e.getErrorCode(), 21);
    }
    // The unknown column does not fail at construction, which stands outside the EXPECT_THROW; the
    // error appears on Execute.
    SQLiteStatementWrapper bad(db, "SELECT nope FROM People");
    EXPECT_THROW(bad.Execute(), SQLite::Exception);
}

TEST_F(SQLiteDBTest, RandomBytesFileIsRebuiltAndTheStatementRuns) {
    const std::string path = PathOf("people");
    PeopleDb db(path, "secret");
    db.Open();
    ExecuteStatement(db, "INSERT INTO People(name, age) VALUES('lost', 1)");
    ASSERT_EQ(db.setups, 1);

    // A fixed seed gives the same noise on every run.
    std::mt19937 random(7);
    std::vector<char> noise(16384);
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    {
        // Overwrites the file while db still has it open, so the damage is first met by the next
        // statement.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    // One call has to notice the damage, rebuild the file and then run the insert. The earlier row
    // is gone and only the new one is found.
    ExecuteStatement(db, "INSERT INTO People(name, age) VALUES(?, 2)", {"kept"});
    EXPECT_EQ(db.setups, 2);
    EXPECT_EQ(db.Names(), std::vector<std::string>{"kept"});

    // A file that is damaged before it is opened is replaced the same way.
    PeopleDb reopened(path + "-2", "secret");
    {
        std::ofstream out(path + "-2", std::ios::binary);
        out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    reopened.Open();
    EXPECT_TRUE(reopened.Names().empty());
}

TEST_F(SQLiteDBTest, KeyedFileNeedsTheKey) {
    const std::string keyed = PathOf("keyed");
    const std::string plain = PathOf("plain");
    {
        PeopleDb db(keyed, "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
        db.Open();
        ExecuteStatement(db, "INSERT INTO People(name) VALUES('Zelda')");
        PeopleDb open_db(plain, "");
        open_db.Open();
        ExecuteStatement(open_db, "INSERT INTO People(name) VALUES('Link')");
    }
    const std::string query = "SELECT name FROM People;";
    for (const char* program : {"sqlite3", "sqlcipher"}) {
        const CommandResult without = RunCommand({program, keyed, query});
        EXPECT_NE(without.status, 0) << program;
        EXPECT_THAT(without.output, Not(HasSubstr("Zelda"))) << program;
        // The control case: it shows that the program and the query work, so the failure on the
        // keyed file is due to its key.
        const CommandResult open_file = RunCommand({program, plain, query});
        EXPECT_EQ(open_file.status, 0) << program << open_file.output;
        EXPECT_THAT(open_file.output, HasSubstr("Link")) << program;
    }
    const CommandResult wrong =
        RunCommand({"sqlcipher", keyed}, "PRAGMA key='3D1219C7-0000';\n" + query + "\n");
    EXPECT_THAT(wrong.output, Not(HasSubstr("Zelda")));
    const CommandResult with =
        RunCommand({"sqlcipher", keyed},
                   "PRAGMA key='3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4';\n" + query + "\n");
    EXPECT_EQ(with.status, 0) << with.output;
    EXPECT_THAT(with.output, HasSubstr("Zelda"));

    // Our own wrapper with a wrong key sees no schema and starts the file over.
    PeopleDb wrong_key(keyed, "not the machine");
    // This discards the content of the keyed file, so it has to come after the checks that read
    // it.
    wrong_key.Open();
    EXPECT_TRUE(wrong_key.Names().empty());
}

TEST_F(SQLiteDBTest, CachedStatementSurvivesFailuresAndRebuilds) {
    const std::string path = PathOf("people");
    PeopleDb db(path, "secret");
    db.Open();
    // Makes the second insert with age 1 fail while the statement is being stepped, after it was
    // prepared and bound.
    ExecuteStatement(db, "CREATE UNIQUE INDEX OneAge ON People(age)");
    const std::string insert = "INSERT INTO People(name, age) VALUES(?, ?)";
    db.ExecuteCached(insert, {"a", int64_t{1}});
    EXPECT_THROW(db.ExecuteCached(insert, {"b", int64_t{1}}), SQLite::Exception);
    // The same cached statement must work right after its failure, with none of the values from
    // the failed call left over.
    db.ExecuteCached(insert, {"c", int64_t{2}});
    EXPECT_EQ(db.Names(), (std::vector<std::string>{"a", "c"}));

    // The temporary stream is destroyed at the end of this line, so the bytes are in the file
    // before the next call.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
    db.ExecuteCached(insert, {"d", nullptr});
    // Age 1 is free again because row a went with the old file.
    db.ExecuteCached(insert, {"e", int64_t{1}});
    EXPECT_EQ(db.Names(), (std::vector<std::string>{"d", "e"}));
    // A second connection shows that the rows are in the file now at this path, not just visible
    // to the connection that wrote them.
    PeopleDb reader(path, "secret");
    reader.Open();
    EXPECT_EQ(reader.Names(), (std::vector<std::string>{"d", "e"}));

    // Reopening closes the old connection although statements were cached on it.
    db.OpenDb(Kestrin::SQL::kOpenReadWriteCreate);
    db.ExecuteCached(insert, {"f", int64_t{3}});
    EXPECT_EQ(db.Names(), (std::vector<std::string>{"d", "e", "f"}));
}

// No Commit is called on the outer transaction. It ends when the exception unwinds its scope, and
// the rows written until then are expected to be kept, not rolled back.
TEST_F(SQLiteDBTest, TransactionKeepsRowsWrittenBeforeAFailure) {
    PeopleDb db(PathOf("people"), "secret");
    db.Open();
    try {
        SQLiteTransaction transaction(db);
        EXPECT_TRUE(db.InTransaction());
        ExecuteStatement(db, "INSERT INTO People(name) VALUES('first')");
        {
            SQLiteTransaction nested(db);  // joins the open one
            ExecuteStatement(db, "INSERT INTO People(name) VALUES('second')");
            // Committing the nested object must not end the transaction it joined, which the check
            // after the block confirms.
            nested.Commit();
        }
        EXPECT_TRUE(db.InTransaction());
        ExecuteStatement(db, "INSERT INTO Nowhere(name) VALUES('third')");
        FAIL() << "the table does not exist";
    } catch (const SQLite::Exception&) {
    }
    EXPECT_FALSE(db.InTransaction());
    // Another connection sees committed rows only, so this proves that the data was committed.
    PeopleDb reader(PathOf("people"), "secret");
    reader.Open();
    EXPECT_EQ(reader.Names(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SQLiteDBTest, UnopenedDatabaseFailsCleanly) {
    PeopleDb db(PathOf("people"), "");
    // Building a statement on an unopened database is allowed; the error comes with Execute.
    SQLiteStatementWrapper statement(db, "SELECT 1");
    EXPECT_THROW(statement.Execute(), SQLite::Exception);
    // SQLite can create a missing file but not its missing parent directories.
    EXPECT_THROW(PeopleDb(PathOf("missing/dir/people"), "").OpenDb(6), SQLite::Exception);
}

}  // namespace
