// Unpacks a package of at least 256 MiB in a few thousand files with
// Utilities::Zip and with the unzip command, and prints both rates and their
// ratio. The package is made with the zip command from generated files: text
// that compresses well, random bytes that do not, and many small files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "foundation/zip.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPackageBytes = 288ull << 20;

int Run(std::vector<std::string> arguments, const fs::path& directory) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes the package's files below root; returns their total size.
uint64_t MakeTree(const fs::path& root) {
    std::mt19937_64 random(2024);
    uint64_t total = 0;
    std::string text;
    for (int i = 0; text.size() < (1 << 20); ++i) {
        text += "function tovi_" + std::to_string(i) + "(value) { return value * " +
                std::to_string(i % 97) + "; }\n";
    }
    for (int i = 0; total < kPackageBytes; ++i) {
        const fs::path dir = root / ("Contents/Frameworks/lib" + std::to_string(i % 40)) /
                             ("part" + std::to_string(i % 7));
        fs::create_directories(dir);
        size_t size = 0;
        std::string bytes;
        if (i % 50 == 0) {  // large, incompressible
            size = 2u << 20;
            bytes.resize(size);
            for (size_t at = 0; at + 8 <= size; at += 8) {
                const uint64_t word = random();
                std::memcpy(&bytes[at], &word, 8);
            }
        } else if (i % 3 == 0) {  // medium text
            size = 128u << 10;
            bytes = text.substr(random() % (text.size() - size), size);
        } else {  // small
            size = 2048 + random() % 16384;
            bytes = text.substr(random() % (text.size() - size), size);
        }
        std::ofstream(dir / ("file" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
        total += size;
    }
    return total;
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const fs::path work = fs::temp_directory_path() / ("unzip_bench_" + std::to_string(getpid()));
    fs::create_directories(work / "tree");
    const uint64_t bytes = MakeTree(work / "tree");
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(work / "tree")) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    if (Run({"zip", "-q", "-r", "-6", (work / "package.zip").string(), "."}, work / "tree") != 0) {
        std::cerr << "zip failed\n";
        return 1;
    }
    const double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("package: %zu files, %.0f MiB unpacked, %.0f MiB packed\n", files, mib,
                static_cast<double>(fs::file_size(work / "package.zip")) / (1 << 20));

    double best_ours = 1e9;
    double best_command = 1e9;
    for (int round = 0; round < 3; ++round) {
        fs::remove_all(work / "ours");
        fs::remove_all(work / "theirs");
        auto start = Clock::now();
        Kestrin::Utilities::Zip::UnzipFile((work / "package.zip").string(),
                                           (work / "ours").string());
        best_ours = std::min(best_ours, Seconds(start));

        fs::create_directories(work / "theirs");
        start = Clock::now();
        if (Run({"unzip", "-q", "-o", (work / "package.zip").string(), "-d",
                 (work / "theirs").string()},
                work) != 0) {
            std::cerr << "unzip failed\n";
            return 1;
        }
        best_command = std::min(best_command, Seconds(start));
    }
    // Same files, same bytes as the command's.
    uint64_t unpacked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(work / "ours")) {
        if (!entry.is_regular_file()) {
            continue;
        }
        unpacked += entry.file_size();
        const fs::path other = work / "theirs" / fs::relative(entry.path(), work / "ours");
        std::ifstream a(entry.path(), std::ios::binary);
        std::ifstream b(other, std::ios::binary);
        if (!std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                        std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>())) {
            std::cerr << "differs from the command's: " << other << "\n";
            return 1;
        }
    }
    fs::remove_all(work);
    if (unpacked != bytes) {
        std::cerr << "unpacked " << unpacked << " of " << bytes << " bytes\n";
        return 1;
    }
    std::printf("Utilities::Zip: %6.2f s  %7.1f MiB/s\n", best_ours, mib / best_ours);
    std::printf("unzip command:  %6.2f s  %7.1f MiB/s\n", best_command, mib / best_command);
    std::printf("ratio:          %6.2f (ours / command rate, best of 3)\n",
                best_command / best_ours);
    return 0;
}
