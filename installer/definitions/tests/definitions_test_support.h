/*
 * Helpers for the definition tests: a reader that turns the definitions table into tuples to
 * compare with an expected list, and a fixture base that owns a temporary folder.
 */
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/sqlite_db.h"
#include "test_support/files.h"

namespace Kestrin::Definitions::Testing {

using Row = std::tuple<std::string, std::string, std::string, int>;

// Every definition row, ordered by id.
inline std::vector<Row> Rows(SQL::SQLiteDB& db) {
    std::vector<Row> rows;
    SQL::SQLiteStatementWrapper statement(
        db, "SELECT id, payload, meta, class_id FROM Definitions ORDER BY id");
    // Execute returns true while there is a row to read, so an empty table gives an empty vector.
    while (statement.Execute()) {
        rows.emplace_back(statement.GetColumn(0).getString(), statement.GetColumn(1).getString(),
                          statement.GetColumn(2).getString(), statement.GetColumn(3).getInt());
    }
    return rows;
}

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
  protected:
    // Must stay above dir_, which is initialised from it: members are built in declaration order.
    Kestrin::Testing::TempDir temp_{"definitions-test"};
    std::filesystem::path dir_{temp_.Path()};
};

}  // namespace Kestrin::Definitions::Testing
