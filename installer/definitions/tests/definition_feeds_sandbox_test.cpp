// Runs in the throwaway root: the feeds come from tools/vendor-sim on the
// product's own API host, signed and masked as the vendor would.
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "definitions/definition_updater.h"
#include "definitions/yara_validation.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"
#include "web/hosts.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrin::Definitions;
using Kestrin::SQL::SQLiteStatementWrapper;

// A set, because in the hash stores a signature's block and prehash rows can share one payload:
// the tests count signatures, not rows.
std::set<std::string> Payloads(DefinitionDatabase& db) {
    std::set<std::string> payloads;
    SQLiteStatementWrapper statement(db, "SELECT payload FROM Definitions");
    while (statement.Execute()) {
        payloads.insert(statement.GetColumn(0).getString());
    }
    return payloads;
}

std::set<std::string> Ids(DefinitionDatabase& db) {
    std::set<std::string> ids;
    SQLiteStatementWrapper statement(db, "SELECT id FROM Definitions");
    while (statement.Execute()) {
        ids.insert(statement.GetColumn(0).getString());
    }
    return ids;
}

// The name is used three ways: in the address, in the expected tokens ("cert" gives "cert-1") and
// in the expected keys ("cert-000000"). The file is the database's name in the test directory.
struct Feed {
    const char* name;
    const char* file;
    bool hashes;  // rows keyed by hash, signature key in the payload
    std::function<std::shared_ptr<DefinitionUpdater>(std::shared_ptr<DefinitionDownloader>,
                                                     const std::string&)>
        make;
};

// The return type is auto because each instantiation returns its own lambda, which converts to
// Feed::make. The cast gives all of them the base pointer.
template <typename Database, typename Updater>
auto Maker() {
    return [](std::shared_ptr<DefinitionDownloader> downloader, const std::string& path) {
        return std::static_pointer_cast<DefinitionUpdater>(std::make_shared<Updater>(
            std::move(downloader), std::make_shared<Database>(DefinitionDatabaseOptions{path})));
    };
}

class FeedsTest : public ::testing::Test {
  protected:
    // The rule compiler needs libyara initialised beforehand, so this runs once before the first
    // test and is undone after the last.
    static void SetUpTestSuite() { ASSERT_EQ(Kestrin::Yara::Initialize(), 0); }
    static void TearDownTestSuite() { Kestrin::Yara::Finalize(); }

    void SetUp() override {
        // The directory has a fixed name. Databases left by an earlier run would hold a later
        // token and break the expected start at "0".
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    // The last path segment is a placeholder that is replaced by the stored token, so one address
    // serves every update: the requests go to ".../cert/0", then ".../cert/cert-1".
    static std::string FeedUrl(const std::string& feed, const std::string& query = "") {
        return std::string("https://") + Kestrin::Web::Hosts::ApiHost(false) + "/api/sig/" + feed +
               "/" + kUpdateURLReplaceToken + query;
    }

    const fs::path dir_ = "/tmp/feeds";
};

TEST_F(FeedsTest, EveryFeedGoesFromZeroToCurrent) {
    // Declared first so that it outlives every updater and still has its request list after the
    // loop.
    Kestrin::Testing::VendorSimProcess sim;
    const Feed feeds[] = {
        {"cert", "cdd", false,
         Maker<BlacklistCertificateDefinitionDatabase, ClassificationDefinitionUpdater>()},
        {"hshp", "fdd", true,
         Maker<BlacklistFileHashDefinitionDatabase, BlaclistHashClassificationDefinitionUpdater>()},
        {"cert-wl", "wcdd", false,
         Maker<WhitelistCertificateDefinitionDatabase, WhitelistDefinitionUpdater>()},
        {"hash-wlp", "wfdd", true,
         Maker<WhitelistFileHashDefinitionDatabase, WhitelistFileHashDefinitionUpdater>()},
        {"yar", "ydd", false, Maker<YaraDefinitionDatabase, ClassificationDefinitionUpdater>()},
    };
    for (const Feed& feed : feeds) {
        SCOPED_TRACE(feed.name);
        const std::string name = feed.name;
        auto updater = feed.make(
            std::make_shared<DefinitionDownloader>(DefinitionDownloadOptions{FeedUrl(name), false}),
            (dir_ / feed.file).string());
        DefinitionDatabase& db = *updater->GetDatabase();
        EXPECT_EQ(db.GetLastUpdateToken(), "0");

        // The first of three updates: token "0" fetches the full set, the next applies a change,
        // and the third finds nothing new.
        ASSERT_TRUE(updater->Update());
        EXPECT_EQ(db.GetLastUpdateToken(), name + "-1");
        const std::string first = name + "-000000";
        const std::string added = name + "-000003";
        auto keys = feed.hashes ? Payloads(db) : Ids(db);
        EXPECT_EQ(keys, (std::set<std::string>{first, name + "-000001", name + "-000002"}));

        // The change removes key 000000 and adds 000003, so the count stays at three.
        ASSERT_TRUE(updater->Update());
        EXPECT_EQ(db.GetLastUpdateToken(), name + "-2");
        keys = feed.hashes ? Payloads(db) : Ids(db);
        EXPECT_EQ(keys.count(first), 0u);
        EXPECT_EQ(keys.count(added), 1u);
        EXPECT_EQ(keys.size(), 3u);

        // False means nothing new, and the token must stay as it was.
        EXPECT_FALSE(updater->Update());
        EXPECT_EQ(db.GetLastUpdateToken(), name + "-2");
    }
    std::set<std::string> paths;
    for (const auto& request : sim.Requests()) {
        // A request without a path counts as "". As this is a set, each count below is 0 or 1
        // however often a path was asked for.
        paths.insert(request.value("path", ""));
    }
    EXPECT_EQ(paths.count("/api/sig/cert/0"), 1u);
    EXPECT_EQ(paths.count("/api/sig/cert/cert-1"), 1u);
    // Shows that the third update asked with the newest token.
    EXPECT_EQ(paths.count("/api/sig/yar/yar-2"), 1u);
}

TEST_F(FeedsTest, FailedFeedKeepsTheOldToken) {
    Kestrin::Testing::VendorSimProcess sim;
    auto yara = std::make_shared<ClassificationDefinitionUpdater>(
        std::make_shared<DefinitionDownloader>(
            DefinitionDownloadOptions{FeedUrl("yar", "?bad_rule=1"), false}),
        std::make_shared<YaraDefinitionDatabase>(DefinitionDatabaseOptions{dir_ / "ydd"}));
    // Caught by hand because the message is checked too; the type is not a std::exception. rfind
    // with position 0 tests for a prefix.
    try {
        yara->Update();
        FAIL() << "the feed's rules do not compile";
    } catch (const Kestrin::Yara::YaraCompileException& e) {
        EXPECT_EQ(e.message.rfind("error compiling: ", 0), 0u) << e.message;
    }
    // With the token still "0", the next update asks for the whole feed again.
    EXPECT_EQ(yara->GetDatabase()->GetLastUpdateToken(), "0");

    auto certs = std::make_shared<ClassificationDefinitionUpdater>(
        std::make_shared<DefinitionDownloader>(
            DefinitionDownloadOptions{FeedUrl("cert", "?status=500"), false}),
        std::make_shared<BlacklistCertificateDefinitionDatabase>(
            DefinitionDatabaseOptions{dir_ / "cdd"}));
    // A failed request leaves Update as an exception, not as false, which would read as nothing
    // new.
    EXPECT_THROW(certs->Update(), Kestrin::Web::CFWebClientStatusException);
    EXPECT_EQ(certs->GetDatabase()->GetLastUpdateToken(), "0");
}

}  // namespace
