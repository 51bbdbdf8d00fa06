/*
 * Exercises the definition, settings and locale stores on real database files in the fixture's
 * temporary directory. Tests write through the stores' own methods, then read back through those
 * methods, raw SQL or the file's first bytes. The definition stores share the Open helper, while
 * settings and locale stores take other constructor arguments and are built in their tests.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "definitions/definition_database.h"
#include "definitions/locale_string_database.h"
#include "definitions/settings_database.h"
#include "definitions_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrin::Definitions;
using Kestrin::SQL::ExecuteStatement;
using Kestrin::SQL::SQLiteDB;
using Kestrin::SQL::SQLiteStatementWrapper;

using Testing::Row;
using Testing::Rows;

class StoreTest : public Testing::TempDirTest {
  protected:
    // T must be constructible from DefinitionDatabaseOptions. Two calls with one file name give
    // two separate objects on the same file, which is how a test reads back what another object
    // stored.
    template <typename T>
    std::shared_ptr<T> Open(const std::string& file) {
        auto db = std::make_shared<T>(DefinitionDatabaseOptions{(dir_ / file).string()});
        db->Open();
        return db;
    }
};

TEST_F(StoreTest, TokenStartsAtZeroAndKeepsWhatWasStored) {
    auto db = Open<BlacklistCertificateDefinitionDatabase>("cdd");
    EXPECT_EQ(db->GetLastUpdateToken(), "0");
    // The quote would break SQL text built by joining strings; the second call must replace this
    // token, not add to it.
    db->SetLastUpdateToken("v'1");
    db->SetLastUpdateToken("cert-2");
    EXPECT_EQ(db->GetLastUpdateToken(), "cert-2");

    // Keyed: not a plain SQLite file.
    std::ifstream in(dir_ / "cdd", std::ios::binary);
    // A plain SQLite file begins with 15 characters and a zero byte. The explicit length of 16
    // keeps that zero in the comparison, where a bare literal would stop before it.
    std::string header(16, '\0');
    in.read(header.data(), 16);
    EXPECT_NE(header, std::string("SQLite format 3\0", 16));
    auto reopened = Open<BlacklistCertificateDefinitionDatabase>("cdd");
    EXPECT_EQ(reopened->GetLastUpdateToken(), "cert-2");
}

TEST_F(StoreTest, AddingAnIdTwiceKeepsTheSecondRow) {
    auto db = Open<WhitelistCertificateDefinitionDatabase>("wcdd");
    db->AddUpdateDefinition("id", "first", "block", 1);
    db->AddUpdateDefinition("id", "O'Brien's cert", "it's meta", 2);
    // The whole row is compared, so payload, meta and class must all come from the second call.
    EXPECT_EQ(Rows(*db), (std::vector<Row>{{"id", "O'Brien's cert", "it's meta", 2}}));
    EXPECT_NO_THROW(db->ValidateInput("it's"));
}

TEST_F(StoreTest, RemovalIsByPayloadForHashesAndByIdElsewhere) {
    auto hashes = Open<BlacklistFileHashDefinitionDatabase>("fdd");
    // S1 is the payload of both the block row and the prehash row, so one removal has to take both
    // and leave only H2.
    hashes->AddUpdateDefinition("H1", "S1", "block", 1);
    hashes->AddUpdateDefinition("P1", "S1", "prehash", 1);
    hashes->AddUpdateDefinition("H2", "S2", "block", 1);
    hashes->RemoveDefinition("S1");
    EXPECT_EQ(Rows(*hashes), (std::vector<Row>{{"H2", "S2", "block", 1}}));
    hashes->RemoveDefinition("H2");  // an id is no payload here
    EXPECT_EQ(Rows(*hashes).size(), 1u);

    auto certs = Open<BlacklistCertificateDefinitionDatabase>("cdd");
    certs->AddUpdateDefinition("K1", "same", "block", 1);
    certs->AddUpdateDefinition("K2", "same", "block", 1);
    // K1 goes by its id and K2 stays although both share a payload. The next call names that
    // payload, which is no id here, and so removes nothing.
    certs->RemoveDefinition("K1");
    certs->RemoveDefinition("same");
    EXPECT_EQ(Rows(*certs), (std::vector<Row>{{"K2", "same", "block", 1}}));
}

TEST_F(StoreTest, ClassificationsAreAddedOnce) {
    auto db = Open<YaraDefinitionDatabase>("ydd");
    // The first id is taken as it comes; only its successor and its reuse for a known name are
    // checked.
    const int trojan = db->GetOrAddClassification("Trojan's");
    EXPECT_EQ(db->GetOrAddClassification("PUA"), trojan + 1);
    EXPECT_EQ(db->GetOrAddClassification("Trojan's"), trojan);
}

TEST_F(StoreTest, SettingsOverwriteAndKeepQuotes) {
    Kestrin::Settings::SettingsDatabase settings((dir_ / "st").string());
    settings.Open();
    // Writing through the interface checks that the calls reach the database by virtual dispatch.
    Kestrin::Settings::SettingsManager& manager = settings;
    manager.SetStringSetting("sid", "first");
    manager.SetStringSetting("sid", "second");
    manager.SetStringSetting("sdeid", "it's");
    // Two rows are expected from three writes, since "sid" was written twice. The order is by key,
    // so "sdeid" comes before "sid".
    SQLiteStatementWrapper statement(settings, "SELECT key, value FROM Settings ORDER BY key");
    std::vector<std::pair<std::string, std::string>> rows;
    while (statement.Execute()) {
        rows.emplace_back(statement.GetColumn(0).getString(), statement.GetColumn(1).getString());
    }
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"sdeid", "it's"},
                                                                      {"sid", "second"}}));
}

TEST_F(StoreTest, LocaleDatabaseOpensWithOrWithoutTheResource) {
    using Kestrin::StringLocalization::LocaleStringDatabase;
    // Nothing exists at this path, so FindResource returns "", yet the opened store must still
    // answer queries.
    LocaleStringDatabase missing((dir_ / "NoLocale.app").string());
    EXPECT_EQ(missing.GetPath(), "");
    missing.Open();
    SQLiteStatementWrapper works(missing, "SELECT 1");
    EXPECT_TRUE(works.Execute());

    const fs::path resources = dir_ / "Installer.app/Contents/Resources";
    fs::create_directories(resources);
    // An empty file is enough: it is a regular file, so FindResource accepts it, and SQLite treats
    // zero bytes as a new database.
    std::ofstream(resources / "locale.db").close();
    LocaleStringDatabase present((dir_ / "Installer.app").string());
    EXPECT_EQ(present.GetPath(), (resources / "locale.db").string());
    present.Open();
    ExecuteStatement(present, "CREATE TABLE Strings(key text, value text)");
    ExecuteStatement(present, "INSERT INTO Strings VALUES('title', 'Tovi')");
    // SQLite writes its header with the first change, so the file can be checked only after the
    // table has been created.
    std::ifstream in(resources / "locale.db", std::ios::binary);
    std::string header(15, '\0');
    in.read(header.data(), 15);
    EXPECT_EQ(header, "SQLite format 3");  // unencrypted
}

}  // namespace
