// Applies a blacklisted-hash feed of 100 000 entries (200 000 rows) to a fresh
// encrypted definition database, then has the sqlcipher command import the
// same rows in one transaction, and prints both rates and their ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/sqlite_db.h"
#include "foundation/system.h"
#include "installer/definitions/definition_updater.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace Kestrin::Definitions;

constexpr int kEntries = 100000;

std::string Hex(uint64_t value, int digits) {
    static const char* kDigits = "0123456789abcdef";
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value != 0; --i, value /= 16) {
        text[static_cast<size_t>(i)] = kDigits[value % 16];
    }
    return text;
}

nlohmann::json MakeFeed() {
    nlohmann::json trojan = {{"classificationName", "Trojan"},
                             {"signatures", nlohmann::json::object()}};
    nlohmann::json pua = {{"classificationName", "PUA"}, {"signatures", nlohmann::json::object()}};
    for (uint64_t i = 0; i < kEntries; ++i) {
        const std::string key = "sig-" + Hex(i, 8);
        const nlohmann::json record = {{"hash", "a" + Hex(i * 2654435761u, 15) + Hex(i, 48)},
                                       {"preHash", "b" + Hex(i * 40503u, 15) + Hex(i, 48)}};
        (i % 2 == 0 ? trojan : pua)["signatures"][key] = record;
    }
    return {{"block", {trojan, pua}}, {"versionKey", "bench-1"}};
}

std::string Quote(const std::string& value) {
    return "'" + Kestrin::Utilities::SQLite::CleanSqliteQueryValue(value) + "'";
}

// The same rows as the updater writes, as one script for the command line tool.
void WriteScript(const nlohmann::json& feed, const std::string& key, const fs::path& path) {
    std::ofstream out(path);
    out << "PRAGMA key=" << Quote(key) << ";\n"
        << "CREATE TABLE Definitions(id text PRIMARY KEY, payload text, meta text, class_id "
           "integer);\n"
        << "CREATE TABLE DefinitionsMeta(id PRIMARY KEY, token text);\n"
        << "CREATE TABLE Classifications(id INTEGER PRIMARY KEY, classification text);\n"
        << "BEGIN;\n";
    int class_id = 0;
    for (const auto& classification : feed["block"]) {
        ++class_id;
        out << "INSERT INTO Classifications (classification) VALUES("
            << Quote(classification["classificationName"]) << ");\n";
        for (const auto& [signature, record] : classification["signatures"].items()) {
            out << "INSERT OR REPLACE INTO Definitions(id, payload, meta, class_id) VALUES("
                << Quote(record["hash"]) << "," << Quote(signature) << ",'block'," << class_id
                << ");\n"
                << "INSERT OR REPLACE INTO Definitions(id, payload, meta, class_id) VALUES("
                << Quote(record["preHash"]) << "," << Quote(signature) << ",'prehash'," << class_id
                << ");\n";
        }
    }
    out << "COMMIT;\n";
}

double RunCommand(const fs::path& database, const fs::path& script) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = "sqlcipher";
    std::string file = database.string();
    char* argv[] = {program.data(), file.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sqlcipher", &actions, nullptr, argv, environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

int CountRows(Kestrin::SQL::SQLiteDB& db) {
    Kestrin::SQL::SQLiteStatementWrapper count(db, "SELECT COUNT(*) FROM Definitions");
    count.Execute();
    return count.GetColumn(0).getInt();
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("sql_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string key = Kestrin::Utilities::System::GetMachineId();
    const nlohmann::json feed = MakeFeed();
    WriteScript(feed, key, dir / "script.sql");
    const double rows = 2.0 * kEntries;

    double best_ours = 0;
    double best_command = 0;
    for (int round = 0; round < 3; ++round) {
        fs::remove(dir / "fdd");
        fs::remove(dir / "cli");
        auto start = Clock::now();
        {
            auto db = std::make_shared<BlacklistFileHashDefinitionDatabase>(
                DefinitionDatabaseOptions{(dir / "fdd").string()});
            BlaclistHashClassificationDefinitionUpdater updater(
                std::make_shared<DefinitionDownloader>(DefinitionDownloadOptions{}), db);
            updater.ApplyDownload(feed);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (CountRows(*db) != static_cast<int>(rows)) {
                std::cerr << "updater wrote " << CountRows(*db) << " rows\n";
                return 1;
            }
            best_ours = std::max(best_ours, rows / seconds);
        }
        const double command_seconds = RunCommand(dir / "cli", dir / "script.sql");
        if (command_seconds < 0) {
            std::cerr << "sqlcipher failed\n";
            return 1;
        }
        best_command = std::max(best_command, rows / command_seconds);
    }
    fs::remove_all(dir);
    std::printf("feed of %d blacklisted hashes, %.0f rows, encrypted, best of 3\n", kEntries, rows);
    std::printf("updater:           %10.0f rows/s\n", best_ours);
    std::printf("sqlcipher command: %10.0f rows/s\n", best_command);
    std::printf("ratio:             %10.2f (goal >= 0.5)\n", best_ours / best_command);
    return best_ours / best_command >= 0.5 ? 0 : 2;
}
