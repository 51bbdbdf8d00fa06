// Input: one byte that picks the feed (its value modulo 5: certificates, file hashes, whitelisted
// certificates, whitelisted file hashes, YARA rules), then the feed's "data" as JSON text. The
// feed is applied to a real database file of that kind, which lives as long as the process, so
// inputs also meet what earlier ones stored. Besides memory errors, it stops when a database no
// longer answers after a feed, applied or refused.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "definitions/definition_updater.h"
#include "definitions/yara_validation.h"
#include "foundation/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrin::Definitions;

struct Feed {
    std::shared_ptr<DefinitionDatabase> database;
    std::shared_ptr<DefinitionUpdater> updater;
};

template <class Database, class Updater>
Feed Make(const fs::path& folder, const char* name) {
    auto downloader = std::make_shared<DefinitionDownloader>(
        DefinitionDownloadOptions{"https://api.tovi.example/api/sig/x/$LASTUPDATETOKEN$", false});
    auto database = std::make_shared<Database>(DefinitionDatabaseOptions{(folder / name).string()});
    return {database, std::make_shared<Updater>(downloader, database)};
}

std::vector<Feed>& Feeds() {
    static std::vector<Feed> feeds = [] {
        const fs::path folder =
            fs::temp_directory_path() / ("definition_feed_fuzzer_" + std::to_string(getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(
                fs::temp_directory_path() / ("definition_feed_fuzzer_" + std::to_string(getpid())),
                ignored);
        });
        return std::vector<Feed>{
            Make<BlacklistCertificateDefinitionDatabase, ClassificationDefinitionUpdater>(folder,
                                                                                          "cdd"),
            Make<BlacklistFileHashDefinitionDatabase, BlaclistHashClassificationDefinitionUpdater>(
                folder, "fdd"),
            Make<WhitelistCertificateDefinitionDatabase, WhitelistDefinitionUpdater>(folder,
                                                                                     "wcdd"),
            Make<WhitelistFileHashDefinitionDatabase, WhitelistFileHashDefinitionUpdater>(folder,
                                                                                          "wfdd"),
            Make<YaraDefinitionDatabase, ClassificationDefinitionUpdater>(folder, "ydd"),
        };
    }();
    return feeds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto& feed = Feeds()[data[0] % Feeds().size()];
    const auto parsed = nlohmann::json::parse(data + 1, data + size, nullptr, false);
    if (parsed.is_discarded()) return 0;
    try {
        feed.updater->ApplyDownload(parsed);
    } catch (const std::exception&) {
        // Refusing a feed is allowed; what matters is the database afterwards.
    } catch (const Kestrin::Yara::YaraCompileException&) {
    }
    Kestrin::SQL::SQLiteStatementWrapper count(*feed.database, "SELECT COUNT(*) FROM Definitions");
    if (!count.Execute()) std::abort();
    return 0;
}
