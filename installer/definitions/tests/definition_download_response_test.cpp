// A feed read from its text must be applied exactly as the same feed parsed
// into a JSON tree: same rows, same classifications, same token, same error.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "definitions/definition_updater.h"
#include "definitions_test_support.h"

namespace {

using namespace Kestrin::Definitions;
using nlohmann::json;

// What applying a feed leaves behind. The error stands beside the rows, so a feed that fails
// half-way must fail with the same message and after the same writes.
struct Outcome {
    std::vector<Testing::Row> rows;
    std::vector<std::string> classifications;
    std::string token;
    std::string error;  // what() of the JSON error, "" for none

    bool operator==(const Outcome& other) const {
        return rows == other.rows && classifications == other.classifications &&
               token == other.token && error == other.error;
    }
};

// GoogleTest finds this function through Outcome's namespace and uses it to print both sides of a
// failed comparison; without it the report would show raw bytes.
void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << outcome.rows.size() << " rows:";
    for (const auto& [id, payload, meta, class_id] : outcome.rows) {
        *out << " (" << id << "," << payload << "," << meta << "," << class_id << ")";
    }
    *out << " classes:";
    for (const auto& name : outcome.classifications) *out << " " << name;
    *out << " token " << outcome.token << " error '" << outcome.error << "'";
}

using MakeUpdater = std::function<std::shared_ptr<DefinitionUpdater>(
    std::shared_ptr<DefinitionDownloader>, const std::string& path)>;

// Hides the database and updater types behind one function type, so that a test can run the same
// feed through several kinds. Each call makes a new database object on the given path.
template <typename Database, typename Updater>
MakeUpdater Make() {
    return [](std::shared_ptr<DefinitionDownloader> downloader, const std::string& path) {
        return std::make_shared<Updater>(
            std::move(downloader), std::make_shared<Database>(DefinitionDatabaseOptions{path}));
    };
}

class DownloadResponseTest : public Testing::TempDirTest {
  protected:
    // Applies the response to a fresh database of the updater's kind.
    Outcome Apply(const MakeUpdater& make,
                  const std::function<DefinitionDownloadResponse()>& response) {
        // The counter gives each call a file of its own (db1, db2 and so on), so no rows,
        // classifications or token carry over from an earlier application.
        const std::string path = (dir_ / ("db" + std::to_string(++databases_))).string();
        // Default options will do, because the response is handed straight to ApplyDownload and no
        // feed address is needed.
        auto updater =
            make(std::make_shared<DefinitionDownloader>(DefinitionDownloadOptions{}), path);
        Outcome outcome;
        // response() runs inside the try, so an error from reading the text is recorded just like
        // one from applying it. Exceptions of other types are not caught and fail the test.
        try {
            updater->ApplyDownload(response());
        } catch (const json::exception& error) {
            outcome.error = error.what();
        }
        auto& db = *updater->GetDatabase();
        // Read after the catch on purpose: after an error this shows the rows written before it.
        outcome.rows = Testing::Rows(db);
        // The id is joined to the name, as in "1:Trojan", so a different order of adding
        // classifications shows up as a difference.
        Kestrin::SQL::SQLiteStatementWrapper names(
            db, "SELECT id || ':' || classification FROM Classifications ORDER BY id");
        while (names.Execute()) outcome.classifications.push_back(names.GetColumn(0).getString());
        outcome.token = db.GetLastUpdateToken();
        return outcome;
    }

    // The tree, the text, and the text inside an API envelope give the same outcome.
    Outcome ExpectSame(const MakeUpdater& make, const std::string& text) {
        // The parsed tree is the reference. The other two outcomes are compared with it, not with
        // rows written out by hand, so a feed needs no expected result of its own.
        const Outcome tree =
            Apply(make, [&] { return DefinitionDownloadResponse(json::parse(text)); });
        EXPECT_EQ(Apply(make, [&] { return DefinitionDownloadResponse::Parse(text); }), tree)
            << text;
        // The feed goes in unquoted as the value of "data", with members before and after it, so
        // reading must pick out the right member and go on past its end.
        const std::string envelope = R"({"status":0,"data":)" + text + R"(,"errorMessage":""})";
        EXPECT_EQ(Apply(make, [&] { return DefinitionDownloadResponse::Parse(envelope, "data"); }),
                  tree)
            << envelope;
        return tree;
    }

    // Counts within one test only, as GoogleTest makes a new fixture object for each.
    int databases_ = 0;
};

const MakeUpdater kHashes =
    Make<BlacklistFileHashDefinitionDatabase, BlaclistHashClassificationDefinitionUpdater>();
const MakeUpdater kCertificates =
    Make<BlacklistCertificateDefinitionDatabase, ClassificationDefinitionUpdater>();
const MakeUpdater kWhitelist =
    Make<WhitelistCertificateDefinitionDatabase, WhitelistDefinitionUpdater>();
const MakeUpdater kWhitelistHashes =
    Make<WhitelistFileHashDefinitionDatabase, WhitelistFileHashDefinitionUpdater>();

TEST_F(DownloadResponseTest, ClassifiedFeedsAsTheTreeAppliesThem) {
    // In a parsed tree the last of a repeated key wins. In the second feed the second "block"
    // therefore replaces the first with its class A, and of B's two "signatures" only the one with
    // Y and Z remains. Reading from text has to arrive at the same result without keeping anything
    // of the replaced values.
    const std::vector<std::string> feeds = {
        // Keys out of order; "report" written before "block"; one hash in both lists.
        R"({"report":[{"signatures":{"S9":{"preHash":"P9","hash":"H"},"S1":{"hash":"H1","preHash":"P1"}},
            "classificationName":"Adware"}],
           "block":[{"classificationName":"Trojan","signatures":{"S5":{"hash":"H","preHash":"P5"}}},
                    {"classificationName":"Adware","signatures":{}}],
           "delete":["S1"],"versionKey":"v'2"})",
        // A key given twice, a record with "hash" twice, a second "signatures" and a second
        // "block".
        R"({"block":[{"classificationName":"A","signatures":{"K":{"hash":"H1","preHash":"P1"},
                                                         "K":{"hash":"H2","preHash":"P2","hash":"H3"}}}],
           "block":[{"classificationName":"B","signatures":{"X":{"hash":"HX","preHash":"PX"}},
                     "signatures":{"Y":{"hash":"HY","preHash":"PY"},"Z":"text"}}]})",
        // Values of other shapes: skipped, stored as text, or kept as trees.
        R"({"block":[{"classificationName":"C","signatures":{"a":{"hash":"H","preHash":1},
            "b":{"hash":"H","preHash":"P","more":[1,{"x":null}]},"c":[1,2],"d":7,"e":null,
            "f":{"hash":"Hf"},"g":{},"h":{"preHash":"Pz","hash":"Hz"},"i":"plain"}}]})",
        // An object where a list should be, and a list of values that are no classification.
        R"({"block":{"first":{"classificationName":"D","signatures":{"k":"v"}}},"report":[]})",
        R"({"block":[{"classificationName":"E","signatures":{"k":{"hash":"h","preHash":"p"}}},7]})",
        // Signatures that are no object fail as the tree's iteration does, after earlier rows.
        R"({"block":[{"classificationName":"F","signatures":{"k":"v","l":{"hash":"h","preHash":"p"}}},
                     {"classificationName":"G","signatures":["x"]}]})",
        R"({"block":[{"classificationName":"H","signatures":{"k":"v"},"signatures":"text"}]})",
        R"({"block":[{"signatures":{"k":"v"}}]})",
        R"({"block":[{"classificationName":"I","signatures":null}],"delete":{"a":"k"},"versionKey":3})",
        R"({"block":[],"delete":"k","versionKey":"t"})",
        "null",
        "[]",
        R"("text")",
        "{}",
    };
    // Every feed goes through a hash store and a certificate store, since the two kinds key their
    // rows differently. ExpectSame applies it three times for each.
    for (const std::string& feed : feeds) {
        ExpectSame(kHashes, feed);
        ExpectSame(kCertificates, feed);
    }
    // The first feed, as it must come out.
    const Outcome first = ExpectSame(kHashes, feeds[0]);
    // "block" is applied before "report" although it is written later: Trojan gets id 1 and Adware
    // 2. Hash H is first stored for S5, then replaced by the report row for S9, while the prehash
    // rows P5 and P9 both stay. The delete of S1 leaves neither H1 nor P1.
    EXPECT_EQ(first.rows, (std::vector<Testing::Row>{{"H", "S9", "report", 2},
                                                     {"P5", "S5", "prehash", 1},
                                                     {"P9", "S9", "prehash", 2}}));
    EXPECT_EQ(first.token, "v'2");
}

TEST_F(DownloadResponseTest, WhitelistFeedsAsTheTreeAppliesThem) {
    // The feeds cover a repeated key (k2 ends as "v3"), a second "active" that replaces the first,
    // records without "preHash", numbers among the records, a list in place of the object, and an
    // empty object.
    for (const std::string& feed : {
             std::string(R"({"active":{"k2":"v2","k1":"v1","k2":"v3"},"versionKey":"w"})"),
             std::string(
                 R"({"active":{"k":{"hash":"h","preHash":"p"},"j":{"preHash":"p2","hash":"h2"},
                             "x":{"hash":"h3"},"y":5},"active":{"z":{"hash":"hz","preHash":"pz"}}})"),
             std::string(R"({"active":{"k":{"hash":"h","preHash":"p"},"n":4}})"),
             std::string(R"({"active":["k"],"versionKey":"w"})"),
             std::string(R"({"active":{}})"),
         }) {
        // The same texts serve both whitelist kinds, so plain string values and hash records each
        // meet a store meant for the other shape.
        ExpectSame(kWhitelist, feed);
        ExpectSame(kWhitelistHashes, feed);
    }
}

TEST_F(DownloadResponseTest, TextThatIsNoJsonIsRefusedBeforeAnythingIsWritten) {
    for (const std::string& text :
         {std::string(R"({"block":[{"classificationName":"A","signatures":{"k":"v"}}])"),
          std::string(R"({"active":{"k":"v",}})"), std::string(R"({"active":{}} trailing)"),
          std::string("")}) {
        std::string tree_error;
        try {
            [[maybe_unused]] const json parsed = json::parse(text);
        } catch (const json::parse_error& error) {
            tree_error = error.what();
        }
        try {
            DefinitionDownloadResponse::Parse(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const json::parse_error& error) {
            EXPECT_EQ(error.what(), tree_error);
        }
    }
}

TEST_F(DownloadResponseTest, EnvelopeMembers) {
    const auto response = DefinitionDownloadResponse::Parse(
        R"({"status":0,"errorMessage":"","data":{"versionKey":"v"}})", "data");
    // Document() is the whole envelope, while Value() is the member named in the call to Parse.
    EXPECT_EQ(response.Document()["status"], 0);
    EXPECT_EQ(response.Value()["versionKey"], "v");
    // An absent member and a root that is no object both read as null and do not throw.
    EXPECT_TRUE(DefinitionDownloadResponse::Parse(R"({"status":0})", "data").is_null());
    EXPECT_TRUE(DefinitionDownloadResponse::Parse("[1]", "data").is_null());
    // A second "data" replaces the first with all it held.
    const auto twice = DefinitionDownloadResponse::Parse(
        R"({"data":{"active":{"a":"1"}},"data":{"active":{"b":"2"}}})", "data");
    std::vector<std::string> keys;
    // The value passed in belongs to the same response. Were the two "data" members merged, "a"
    // would be listed too.
    twice.ForEachMember(twice.Value()["active"],
                        [&keys](const std::string& key, const json&) { keys.push_back(key); });
    EXPECT_EQ(keys, std::vector<std::string>{"b"});
}

}  // namespace
