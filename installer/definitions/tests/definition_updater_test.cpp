/*
 * Runs small JSON feeds through the definition updaters and the rule database, then reads the rows
 * back from SQLite to see what was stored, refused or deleted. The fixture gives each test its own
 * folder and a downloader, and Make pairs a database with an updater on one file in that folder.
 * Failures show up in three ways that the tests keep apart: a false return, a JSON exception and a
 * compile exception. The YARA tests leave the updaters out and call the database directly, and
 * they need the library initialised by the suite setup first.
 */
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "definitions/definition_updater.h"
#include "definitions/yara_validation.h"
#include "definitions_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrin::Definitions;
using Kestrin::SQL::SQLiteDB;
using Kestrin::SQL::SQLiteStatementWrapper;
using nlohmann::json;

using Testing::Row;
using Testing::Rows;

// The table name is joined into the SQL because SQLite cannot bind a name as a parameter, so pass
// only fixed names.
int CountRows(SQLiteDB& db, const std::string& table) {
    SQLiteStatementWrapper statement(db, "SELECT COUNT(*) FROM " + table);
    statement.Execute();
    return statement.GetColumn(0).getInt();
}

// Tests hand parsed JSON to the updaters themselves; the downloader serves as a constructor
// argument and as the subject of the URL test.
class UpdaterTest : public Testing::TempDirTest {
  protected:
    void SetUp() override {
        Testing::TempDirTest::SetUp();
        downloader_ = std::make_shared<DefinitionDownloader>(DefinitionDownloadOptions{
            "https://api.tovi.example/api/sig/cert/$LASTUPDATETOKEN$", false});
    }

    // Both objects are returned so that a test can write through the updater and read through the
    // same database. The path is the same on each call, so a second call in one test meets the
    // file the first one left.
    template <typename Database, typename Updater>
    std::pair<std::shared_ptr<Database>, std::shared_ptr<Updater>> Make() {
        auto db = std::make_shared<Database>(DefinitionDatabaseOptions{(dir_ / "db").string()});
        auto updater = std::make_shared<Updater>(downloader_, db);
        return {db, updater};
    }

    std::shared_ptr<DefinitionDownloader> downloader_;
};

TEST_F(UpdaterTest, DownloaderHoldsTheFeedUrl) {
    EXPECT_EQ(downloader_->GetUrlForToken("cert-1"),
              "https://api.tovi.example/api/sig/cert/cert-1");
    // The options give only the URL and the staging flag, so this setting has to be on without
    // being asked for.
    EXPECT_TRUE(downloader_->GetClient().forceObfuscate);
    EXPECT_FALSE(downloader_->GetClient().staging);
    DefinitionDownloader staging({"https://h/$LASTUPDATETOKEN$/$LASTUPDATETOKEN$", true});
    EXPECT_TRUE(staging.GetClient().staging);
    EXPECT_EQ(staging.GetUrlForToken("0"), "https://h/0/0");
}

TEST_F(UpdaterTest, ClassifiedFeedRows) {
    auto [db, updater] =
        Make<BlacklistCertificateDefinitionDatabase, ClassificationDefinitionUpdater>();
    // "bad" has a number where a string belongs: it is skipped, while its neighbour "b3" is stored
    // and the feed still counts as applied. The quote in "O'Brien" must survive the trip through
    // SQL.
    const json feed = json::parse(R"({
        "report": [{"classificationName": "PUA", "signatures": {"r1": "cert-r1"}}],
        "block": [
            {"classificationName": "Trojan", "signatures": {"b2": "cert-b2", "b1": "cert-b1"}},
            {"classificationName": "PUA", "signatures": {"bad": 7, "b3": "O'Brien"}}
        ]})");
    EXPECT_TRUE(updater->AddOrUpdateDefinitions(feed));
    // Block first: Trojan is 1, PUA 2, shared by both lists.
    EXPECT_EQ(Rows(*db), (std::vector<Row>{{"b1", "cert-b1", "block", 1},
                                           {"b2", "cert-b2", "block", 1},
                                           {"b3", "O'Brien", "block", 2},
                                           {"r1", "cert-r1", "report", 2}}));
    // Three groups but two names: PUA stands in both lists and takes one row.
    EXPECT_EQ(CountRows(*db, "Classifications"), 2);
    // A single definition whose payload is not a string is turned down with false, not with an
    // exception.
    EXPECT_FALSE(updater->AddOrUpdateDefinition("x", json::array(), "block", 1));
}

TEST_F(UpdaterTest, OnlyReportAndEmptyFeeds) {
    auto [db, updater] =
        Make<BlacklistCertificateDefinitionDatabase, ClassificationDefinitionUpdater>();
    // Without a block list, the first class of the report list takes id 1.
    EXPECT_TRUE(updater->AddOrUpdateDefinitions(json::parse(
        R"({"report": [{"classificationName": "Adware", "signatures": {"k": "v"}}]})")));
    EXPECT_EQ(Rows(*db), (std::vector<Row>{{"k", "v", "report", 1}}));
    // An empty list and a feed with no lists at all both return false, since neither adds
    // anything.
    EXPECT_FALSE(updater->AddOrUpdateDefinitions(json::parse(R"({"block": []})")));
    EXPECT_FALSE(updater->AddOrUpdateDefinitions(json::object()));
}

TEST_F(UpdaterTest, BlacklistedHashRows) {
    auto [db, updater] =
        Make<BlacklistFileHashDefinitionDatabase, BlaclistHashClassificationDefinitionUpdater>();
    // A usable record gives two rows with the signature name as payload: "H" under the list's name
    // and "P" under "prehash". Both fields must be strings. The other three entries are dropped
    // whole, so neither H2 nor H3 gets a row.
    const json feed = json::parse(R"({"block": [{"classificationName": "Trojan", "signatures": {
        "S": {"hash": "H", "preHash": "P"},
        "numeric": {"hash": "H2", "preHash": 5},
        "missing": {"hash": "H3"},
        "text": "not a record"}}]})");
    EXPECT_TRUE(updater->AddOrUpdateDefinitions(feed));
    EXPECT_EQ(Rows(*db), (std::vector<Row>{{"H", "S", "block", 1}, {"P", "S", "prehash", 1}}));
}

TEST_F(UpdaterTest, WhitelistRows) {
    auto [certs, cert_updater] =
        Make<WhitelistCertificateDefinitionDatabase, WhitelistDefinitionUpdater>();
    // Whitelist entries have no classification, so their class_id is -1.
    EXPECT_TRUE(cert_updater->AddOrUpdateDefinitions(
        json::parse(R"({"active": {"k1": "c1", "k2": "c'2"}})")));
    EXPECT_EQ(Rows(*certs),
              (std::vector<Row>{{"k1", "c1", "whitelist", -1}, {"k2", "c'2", "whitelist", -1}}));
    EXPECT_FALSE(cert_updater->AddOrUpdateDefinitions(json::parse(R"({"active": {}})")));
    EXPECT_FALSE(cert_updater->AddOrUpdateDefinitions(json::parse(R"({"active": []})")));
    // The next Make opens the same path, so the certificate rows have to go before the hash rows
    // are compared.
    fs::remove(dir_ / "db");

    auto [hashes, hash_updater] =
        Make<WhitelistFileHashDefinitionDatabase, WhitelistFileHashDefinitionUpdater>();
    // "bad" has a numeric hash, and its well-formed preHash "Q" is left out with it.
    EXPECT_TRUE(hash_updater->AddOrUpdateDefinitions(json::parse(
        R"({"active": {"S": {"hash": "H", "preHash": "P"}, "bad": {"hash": 1, "preHash": "Q"}}})")));
    EXPECT_EQ(Rows(*hashes), (std::vector<Row>{{"H", "S", "hash", -1}, {"P", "S", "prehash", -1}}));
}

TEST_F(UpdaterTest, ShapeErrorsThrowAndKeepEarlierRows) {
    auto [db, updater] =
        Make<BlacklistCertificateDefinitionDatabase, ClassificationDefinitionUpdater>();
    // The shapes are a group without a name, a name that is a number, and signatures given as an
    // array. In the first feed group A is complete and is written before the second group throws.
    const json feeds[] = {
        json::parse(R"({"block": [{"classificationName": "A", "signatures": {"a": "1"}},
                                  {"signatures": {"b": "2"}}]})"),
        json::parse(R"({"block": [{"classificationName": 3, "signatures": {}}]})"),
        json::parse(R"({"block": [{"classificationName": "A", "signatures": ["x"]}]})"),
    };
    for (const json& feed : feeds) {
        EXPECT_THROW(updater->AddOrUpdateDefinitions(feed), json::exception) << feed;
    }
    // Row "a" outlives all three exceptions, so a fault does not undo the groups before it. The
    // transaction must be closed as well, or later writes would land inside it.
    EXPECT_EQ(Rows(*db), (std::vector<Row>{{"a", "1", "block", 1}}));
    EXPECT_FALSE(db->InTransaction());

    auto [certs, whitelist] =
        Make<WhitelistCertificateDefinitionDatabase, WhitelistDefinitionUpdater>();
    // A value of the wrong type throws here, whereas a classified certificate feed skips such an
    // entry.
    EXPECT_THROW(whitelist->AddOrUpdateDefinitions(json::parse(R"({"active": {"k": 1}})")),
                 json::exception);
}

TEST_F(UpdaterTest, AppliedDownloadDeletesAndRecordsTheToken) {
    auto [db, updater] =
        Make<BlacklistFileHashDefinitionDatabase, BlaclistHashClassificationDefinitionUpdater>();
    updater->ApplyDownload(json::parse(R"({
        "block": [{"classificationName": "T", "signatures": {
            "S1": {"hash": "H1", "preHash": "P1"}, "S2": {"hash": "H2", "preHash": "P2"}}}],
        "delete": [], "versionKey": "hshp-1"})"));
    EXPECT_EQ(db->GetLastUpdateToken(), "hshp-1");
    // Deletion goes by payload, not by id: "S1" is the payload of both H1 and P1, so one entry
    // removes two rows. The entries may come as an object, whose values count, or as an array.
    updater->ApplyDownload(json::parse(R"({"delete": {"x": "S1"}, "versionKey": "hshp-2"})"));
    EXPECT_EQ(Rows(*db), (std::vector<Row>{{"H2", "S2", "block", 1}, {"P2", "S2", "prehash", 1}}));
    EXPECT_EQ(db->GetLastUpdateToken(), "hshp-2");
    // A bad delete entry stops before the token moves on.
    EXPECT_THROW(updater->ApplyDownload(json::parse(R"({"delete": ["S2", 4], "versionKey": "3"})")),
                 json::exception);
    EXPECT_EQ(db->GetLastUpdateToken(), "hshp-2");
    // "S2" precedes the faulty 4 and is already deleted when the exception comes; that deletion
    // stays.
    EXPECT_TRUE(Rows(*db).empty());
}

class YaraTest : public UpdaterTest {
  protected:
    // libyara's state belongs to the process, so it is set up once for the suite and released
    // after its last test.
    static void SetUpTestSuite() { ASSERT_EQ(Kestrin::Yara::Initialize(), 0); }
    static void TearDownTestSuite() { Kestrin::Yara::Finalize(); }

    // Returns the text of the refusal, or an empty string when the rule was accepted. List name
    // and class are fixed because only the rule text matters to these tests.
    std::string CompileError(YaraDefinitionDatabase& db, const std::string& id,
                             const std::string& rule) {
        try {
            db.AddUpdateDefinition(id, rule, "block", 1);
        } catch (const Kestrin::Yara::YaraCompileException& e) {
            return e.message;
        }
        return "";
    }
};

TEST_F(YaraTest, AValidRuleWithQuotesIsStoredAsItStands) {
    auto db = std::make_shared<YaraDefinitionDatabase>(DefinitionDatabaseOptions{(dir_ / "ydd")});
    db->Open();
    // Single quotes would end an SQL literal and double quotes delimit the YARA string, so the
    // rule tests both kinds at once.
    const std::string rule = "rule quoted { strings: $a = \"'abc'\" condition: $a }";
    EXPECT_NO_THROW(db->ValidateInput(rule));
    EXPECT_EQ(CompileError(*db, "quoted", rule), "");
    // A warning (a string that slows scanning down) does not fail validation.
    EXPECT_EQ(CompileError(*db, "slow", "rule slow { strings: $a = { 00 ?? } condition: $a }"), "");
    const auto rows = Rows(*db);
    ASSERT_EQ(rows.size(), 2u);
    // Rows are ordered by id, so "quoted" comes before "slow".
    EXPECT_EQ(std::get<1>(rows[0]), rule);
}

TEST_F(YaraTest, SyntaxErrorGivesTheFullMessage) {
    auto db = std::make_shared<YaraDefinitionDatabase>(DefinitionDatabaseOptions{(dir_ / "ydd")});
    db->Open();
    const std::string rule = "rule broken { condition: nonsense( }";
    const std::string message = CompileError(*db, "k", rule);
    EXPECT_EQ(message.rfind("error compiling: ", 0), 0u) << message;
    // The literal has two spaces where the compiler's text would stand, so a longer message proves
    // that some text is there.
    EXPECT_GT(message.size(), std::string("error compiling:  rule: ").size() + rule.size());
    // 7 is the length of " rule: ", so this compares the tail of the message from that label to
    // the end of the rule.
    EXPECT_EQ(message.substr(message.size() - rule.size() - 7), " rule: " + rule);
    EXPECT_TRUE(Rows(*db).empty());
    // The rule after the include is valid by itself, so the refusal must come from the include.
    EXPECT_NE(CompileError(*db, "inc", "include \"/etc/passwd\"\nrule r { condition: true }"), "");
}

TEST_F(YaraTest, NewRuleMustCompileWithTheStoredOnes) {
    auto db = std::make_shared<YaraDefinitionDatabase>(DefinitionDatabaseOptions{(dir_ / "ydd")});
    db->Open();
    EXPECT_EQ(CompileError(*db, "k1", "rule a { condition: true }"), "");
    EXPECT_EQ(CompileError(*db, "k2", "rule b { condition: a }"), "");
    // Another row defining rule a again would break the set: refused now.
    EXPECT_NE(CompileError(*db, "k3", "rule a { condition: false }"), "");
    // Replacing a row checks the set as it will be.
    EXPECT_EQ(CompileError(*db, "k2", "rule b { condition: not a }"), "");
    // The refused k3 left no row, and the second k2 replaced the first.
    EXPECT_EQ(Rows(*db).size(), 2u);
    // ValidateInput also judges against the stored rules: this text compiles alone but defines a
    // second time.
    EXPECT_THROW(db->ValidateInput("rule a { condition: true }"),
                 Kestrin::Yara::YaraCompileException);
}

// During a feed the stored rules stay compiled between additions; every
// addition must still be judged exactly as compiling the whole set would.
TEST_F(YaraTest, AFeedJudgesEachRuleAsTheWholeSetWould) {
    struct Step {
        std::string id;  // empty: remove `rule` as a key
        std::string rule;
    };
    // Order matters, as each step builds on the rows left by the earlier ones. Near the end k6
    // changes from rule c to a2 and k7 then names a2, so a replacement must show in what later
    // rules can refer to.
    const std::vector<Step> steps = {
        {"k1", "rule a { condition: true }"},      {"k2", "rule b { condition: a }"},
        {"k3", "rule a { condition: false }"},      // a again: refused, the compiler is spent
        {"k4", "rule c { condition: b }"},          // accepted after the refusal
        {"k2", "rule b { condition: not a }"},      // refused: c, stored after b, names it
        {"k5", "rule d { condition: nonsense( }"},  // syntax error
        {"k8", "rule f { condition: true }"},      {"", "k4"},  // rule c removed ...
        {"k6", "rule c { condition: a }"},                      // ... so c may be defined again
        {"k6", "rule a2 { condition: true }"},     {"k7", "rule e { condition: a2 }"},
        {"k1", "rule z { condition: true }"},  // b still names a: the set would not compile
    };
    // Plays the same steps on a database of its own, so that the open feed transaction is the only
    // difference between the two runs.
    const auto run = [&](bool in_feed) {
        auto db = std::make_shared<YaraDefinitionDatabase>(
            DefinitionDatabaseOptions{(dir_ / (in_feed ? "feed" : "single")).string()});
        db->Open();
        std::vector<std::string> outcomes;
        {
            // The inner block ends the transaction before the rows are read for the result.
            std::optional<FeedTransaction> feed;
            if (in_feed) feed.emplace(*db);
            for (const Step& step : steps) {
                if (step.id.empty()) {
                    db->RemoveDefinition(step.rule);
                    // A removal reports nothing, so this marker keeps outcome numbers equal to
                    // step numbers.
                    outcomes.push_back("removed");
                } else {
                    outcomes.push_back(CompileError(*db, step.id, step.rule));
                }
            }
        }
        return std::make_pair(outcomes, Rows(*db));
    };
    const auto single = run(false);
    const auto feed = run(true);
    // Outcomes hold the full messages, so both ways must blame the same rule in the same words.
    EXPECT_EQ(feed, single);
    // Refused steps are compared with themselves because the compiler's wording is not fixed here;
    // the loop below checks their prefix. What this pins down is which steps are accepted.
    EXPECT_EQ(single.first, (std::vector<std::string>{"", "", single.first[2], "", single.first[4],
                                                      single.first[5], "", "removed", "", "", "",
                                                      single.first[11]}));
    for (const size_t refused : {2, 4, 5, 11}) {
        EXPECT_EQ(single.first[refused].rfind("error compiling: ", 0), 0u) << refused;
    }
    // Step 11 offers rule z, but the message names the stored b: with a gone from k1, b is the
    // rule that fails.
    EXPECT_NE(single.first[11].find(" rule: rule b { condition: a }"), std::string::npos);
}

}  // namespace
