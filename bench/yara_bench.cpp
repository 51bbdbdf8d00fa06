// Applies a feed of YARA rules, from its JSON text, to a fresh rule database
// as the YARA download state does, against one `yarac` compile of the same
// rules, in interleaved rounds; then again with half the rules, to show how
// the cost grows with the feed.
//
//   yara_bench [rules] [rounds]      (default 5000 rules, 5 rounds)
//   yara_bench --apply FEED DATABASE

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "definitions/definition_updater.h"
#include "definitions/yara_validation.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrin::Definitions;

// Each rule gets its own name, strings and byte pattern from i, so one source file can hold them
// all without a duplicate identifier. Rule 4999 is tovi_04999 in family1, has the bytes 87 13 in
// its pattern (4999 is 19 * 256 + 135) and needs more than 2 URL matches. The text is about 300
// characters, well within the buffer.
std::string Rule(int i) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "rule tovi_%05d : family%d {\n"
                  "  meta:\n    description = \"sample %d\"\n"
                  "  strings:\n"
                  "    $name = \"tovi-sample-%05d-payload\" ascii wide\n"
                  "    $code = { 4D 5A ?? ?? %02X %02X 00 00 [2-8] 50 45 }\n"
                  "    $url = /https?:\\/\\/host%d\\.example\\/[a-z]{4,12}/\n"
                  "  condition:\n    ($code at 0 and $name) or #url > %d\n}\n",
                  i, i % 17, i, i, i % 256, (i / 256) % 256, i, 1 + i % 3);
    return text;
}

// Escapes the quote, the backslash and the newline, the only characters in Rule's text that JSON
// does not allow as they are. Working character by character keeps an added backslash from being
// escaped again: \/ in the URL pattern becomes \\/.
std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            default:
                quoted += c;
        }
    }
    return quoted + "\"";
}

// Writes the same rules twice, escaped inside the JSON feed and plain for yarac, so both sides get
// equal work. Both streams close on return, which completes the files before a child reads them.
void WriteInputs(int rules, const fs::path& feed, const fs::path& source) {
    std::ofstream json(feed, std::ios::binary);
    std::ofstream yar(source, std::ios::binary);
    json << R"({"block":[{"classificationName":"Malware","signatures":{)";
    for (int i = 0; i < rules; ++i) {
        char key[32];
        std::snprintf(key, sizeof(key), "yar-%05d", i);
        json << (i == 0 ? "" : ",") << '"' << key << "\":" << JsonString(Rule(i));
        yar << Rule(i);
    }
    json << R"(}}],"versionKey":"yar-1"})";
}

int Apply(const std::string& feed, const std::string& database) {
    std::ifstream in(feed, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The YARA library has to be initialised before the updater handles any rule.
    if (Kestrin::Yara::Initialize() != 0) return 1;
    {
        // The inner block destroys the updater and its database before Finalize runs, so neither
        // outlives the library's global state.
        ClassificationDefinitionUpdater updater(
            std::make_shared<DefinitionDownloader>(DefinitionDownloadOptions{}),
            std::make_shared<YaraDefinitionDatabase>(DefinitionDatabaseOptions{database}));
        updater.ApplyDownload(DefinitionDownloadResponse::Parse(bytes.str()));
    }
    Kestrin::Yara::Finalize();
    return 0;
}

Kestrin::Bench::Comparison Compare(int rules, int rounds, const fs::path& dir) {
    const fs::path feed = dir / "feed.json";
    const fs::path source = dir / "rules.yar";
    // Opening the streams truncates the files, so a second call with the same folder replaces the
    // earlier, smaller feed instead of adding to it.
    WriteInputs(rules, feed, source);
    const std::string self = Kestrin::Bench::SelfPath();
    return Kestrin::Bench::Interleave(
        "updater, YARA feed", "yarac, one compile", rounds,
        [&] {
            // Each round must start without a database. Otherwise the updater would meet the rules
            // of the previous round, or those of the half-size comparison. Removing a file that
            // does not exist is no error, which covers the first round.
            fs::remove(dir / "ydd");
            return Kestrin::Bench::RunProcess(
                {self, "--apply", feed.string(), (dir / "ydd").string()});
        },
        [&] {
            return Kestrin::Bench::RunProcess(
                {"yarac", source.string(), (dir / "rules.yarc").string()});
        });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--apply") return Apply(argv[2], argv[3]);

    const int rules = argc > 1 ? std::stoi(argv[1]) : 5000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    const fs::path dir = fs::temp_directory_path() / ("yara_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    int status = 0;
    try {
        // Both comparisons share the folder and its file names, so they have to run one after the
        // other. Their results are kept in memory, and printing waits until both have succeeded.
        const auto half = Compare(rules / 2, rounds, dir);
        const auto full = Compare(rules, rounds, dir);
        half.Print(("feed of " + std::to_string(rules / 2) + " YARA rules").c_str());
        full.Print(("feed of " + std::to_string(rules) + " YARA rules").c_str());
        std::vector<double> a_half, a_full;
        // The a runs belong to the side passed first to Interleave, here the updater; yarac's runs
        // do not enter the ratio.
        for (const auto& run : half.a) a_half.push_back(run.cpu);
        for (const auto& run : full.a) a_full.push_back(run.cpu);
        // With 5000 and 2500 rules, cost proportional to the feed gives 2.00 and quadratic cost
        // would give 4.00. A fixed cost, such as starting the process, pulls the ratio below 2.
        std::printf("  updater CPU, %d rules against %d: %.2fx (2.00 is linear)\n", rules,
                    rules / 2, Kestrin::Bench::Median(a_full) / Kestrin::Bench::Median(a_half));
    } catch (const std::exception& failure) {
        std::cerr << "yara_bench: " << failure.what() << "\n";
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
