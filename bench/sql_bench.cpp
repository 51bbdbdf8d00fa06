// Applies a blacklisted-hash feed to a fresh encrypted definition database,
// from the feed's JSON text as the product receives it (parsed inside the
// measured process), against the sqlcipher command importing the same rows in
// one transaction. Each side is a whole child process: time, CPU and peak
// resident memory are measured the same way, in interleaved rounds.
//
//   sql_bench [rows] [rounds]        (default 1000000 rows, 5 rounds)
//   sql_bench --apply FEED DATABASE  applies the feed's JSON text to the database

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "definitions/definition_updater.h"
#include "foundation/sqlite_db.h"
#include "foundation/strings.h"
#include "foundation/system.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrin::Definitions;

std::string Hex(uint64_t value, int digits) {
    static const char* kDigits = "0123456789abcdef";
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value != 0; --i, value /= 16) {
        text[static_cast<size_t>(i)] = kDigits[value % 16];
    }
    return text;
}

struct Entry {
    std::string key;
    std::string hash;
    std::string pre_hash;
};

Entry MakeEntry(uint64_t i) {
    return {"sig-" + Hex(i, 8), "a" + Hex(i * 2654435761u, 15) + Hex(i, 48),
            "b" + Hex(i * 40503u, 15) + Hex(i, 48)};
}

// Two classifications, entries alternating between them, as the vendor's feed.
void WriteFeed(uint64_t entries, const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    out << R"({"block":[)";
    const char* names[] = {"Trojan", "PUA"};
    for (uint64_t part = 0; part < 2; ++part) {
        out << (part == 0 ? "" : ",") << R"({"classificationName":")" << names[part]
            << R"(","signatures":{)";
        for (uint64_t i = part; i < entries; i += 2) {
            const Entry entry = MakeEntry(i);
            out << (i < 2 ? "" : ",") << '"' << entry.key << R"(":{"hash":")" << entry.hash
                << R"(","preHash":")" << entry.pre_hash << R"("})";
        }
        out << "}}";
    }
    out << R"(],"versionKey":"bench-1"})";
}

// A value as an SQL literal for the command line tool's script: quotes doubled.
std::string Quote(const std::string& value) {
    return "'" + Kestrin::Utilities::String::FindAndReplace(value, "'", "''") + "'";
}

// The same rows as the updater writes, as one script for the command line tool.
void WriteScript(uint64_t entries, const std::string& key, const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    out << "PRAGMA key=" << Quote(key) << ";\n"
        << "CREATE TABLE Definitions(id text PRIMARY KEY, payload text, meta text, class_id "
           "integer);\n"
        << "CREATE TABLE DefinitionsMeta(id PRIMARY KEY, token text);\n"
        << "CREATE TABLE Classifications(id INTEGER PRIMARY KEY, classification text);\n"
        << "BEGIN;\n"
        << "INSERT INTO Classifications (classification) VALUES('Trojan');\n"
        << "INSERT INTO Classifications (classification) VALUES('PUA');\n";
    for (uint64_t part = 0; part < 2; ++part) {
        for (uint64_t i = part; i < entries; i += 2) {
            const Entry entry = MakeEntry(i);
            out << "INSERT OR REPLACE INTO Definitions(id, payload, meta, class_id) VALUES("
                << Quote(entry.hash) << "," << Quote(entry.key) << ",'block'," << part + 1 << ");\n"
                << "INSERT OR REPLACE INTO Definitions(id, payload, meta, class_id) VALUES("
                << Quote(entry.pre_hash) << "," << Quote(entry.key) << ",'prehash'," << part + 1
                << ");\n";
        }
    }
    out << "INSERT OR REPLACE INTO DefinitionsMeta(id, token) VALUES(1,'bench-1');\n"
        << "COMMIT;\n";
}

// What a definition download state does with the feed's text.
int Apply(const std::string& feed, const std::string& database) {
    std::string text;
    {
        std::ifstream in(feed, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        text = std::move(bytes).str();
    }
    auto db =
        std::make_shared<BlacklistFileHashDefinitionDatabase>(DefinitionDatabaseOptions{database});
    BlaclistHashClassificationDefinitionUpdater updater(
        std::make_shared<DefinitionDownloader>(DefinitionDownloadOptions{}), db);
    const DefinitionDownloadResponse data = DefinitionDownloadResponse::Parse(text);
    text = std::string();  // as in the download: the answer's text goes once it is read
    updater.ApplyDownload(data);
    return 0;
}

int64_t CountRows(const fs::path& database) {
    BlacklistFileHashDefinitionDatabase db(DefinitionDatabaseOptions{database.string()});
    db.Open();
    Kestrin::SQL::SQLiteStatementWrapper count(db, "SELECT COUNT(*) FROM Definitions");
    count.Execute();
    return count.GetColumn(0).getInt64();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--apply") return Apply(argv[2], argv[3]);

    const uint64_t rows = argc > 1 ? std::stoull(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    const uint64_t entries = rows / 2;
    const fs::path dir = fs::temp_directory_path() / ("sql_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    int status = 0;
    try {
        WriteFeed(entries, dir / "feed.json");
        WriteScript(entries, Kestrin::Utilities::System::GetMachineId(), dir / "script.sql");
        const std::string self = Kestrin::Bench::SelfPath();
        const fs::path ours = dir / "fdd";
        const fs::path theirs = dir / "cli";
        const auto check = [](const fs::path& database, uint64_t expected) {
            if (CountRows(database) != static_cast<int64_t>(expected)) {
                throw std::runtime_error(database.string() + " lacks rows");
            }
            fs::remove(database);
        };
        Kestrin::Bench::ProcessOptions script;
        script.stdin_path = (dir / "script.sql").string();
        const auto comparison = Kestrin::Bench::Interleave(
            "updater from JSON text", "sqlcipher, one transaction", rounds,
            [&] {
                const auto result = Kestrin::Bench::RunProcess(
                    {self, "--apply", (dir / "feed.json").string(), ours.string()});
                check(ours, 2 * entries);
                return result;
            },
            [&] {
                const auto result =
                    Kestrin::Bench::RunProcess({"sqlcipher", theirs.string()}, script);
                check(theirs, 2 * entries);
                return result;
            });
        const double text_mib = static_cast<double>(fs::file_size(dir / "feed.json")) / (1 << 20);
        comparison.Print(("feed of " + std::to_string(entries) + " blacklisted hashes, " +
                          std::to_string(2 * entries) + " rows, encrypted")
                             .c_str());
        std::vector<double> peaks;
        for (const auto& run : comparison.a) peaks.push_back(static_cast<double>(run.peak_kib));
        std::printf("  feed JSON text %.1f MiB; updater peak RSS %.2fx the text (median)\n",
                    text_mib, Kestrin::Bench::Median(peaks) / 1024 / text_mib);
    } catch (const std::exception& failure) {
        std::cerr << "sql_bench: " << failure.what() << "\n";
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
