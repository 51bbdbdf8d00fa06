// Hashes the same file as the package download does (a read-only shared
// mapping with sequential advice) and with `openssl dgst -sha256`, in
// interleaved rounds, and checks that both print the same digest.
//
//   sha256_bench [MiB] [rounds]   (default 1024 MiB, 7 rounds)
//   sha256_bench --hash FILE      prints the file's digest

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "bench_support.h"
#include "foundation/filesystem.h"
#include "foundation/hashing.h"
#include "foundation/strings.h"

namespace {

namespace fs = std::filesystem;
namespace File = Kestrin::Utilities::File;

// Runs in the measured child process. It prints a digest only after the open, fstat and mapping
// have all succeeded; otherwise it returns 1 and leaves standard output empty.
int Hash(const std::string& path) {
    const auto descriptor = File::GetSharedFileDescriptor(path, O_RDONLY);
    struct stat status {};
    if (!descriptor || ::fstat(*descriptor, &status) != 0) return 1;
    const auto mapping = File::MMapFile(descriptor, File::kMapProtectionRead, File::kMapShared,
                                        File::kMapAdviceSequential, 0);
    if (!mapping) return 1;
    // The length comes from the open descriptor, not from a second look at the path, so it
    // describes the same file that was mapped.
    const auto size = static_cast<size_t>(status.st_size);
    const auto digest = Kestrin::Utilities::Hashing::SHA256HashFileMapping(mapping.get(), size);
    std::printf("%s\n", Kestrin::Utilities::String::ToHex(digest).c_str());
    return 0;
}

// A missing or empty file gives an empty string rather than an error, so the caller has to check
// for that.
std::string ReadLine(const fs::path& path) {
    std::string line;
    std::getline(std::ifstream(path), line);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // This has to come before the numbers are parsed, since stoull would throw on "--hash". A call
    // such as "sha256_bench 64 3" also has argc 3, hence the test of the word itself.
    if (argc == 3 && std::string(argv[1]) == "--hash") return Hash(argv[2]);

    const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 7;
    const fs::path dir = fs::temp_directory_path() / ("sha256_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path package = dir / "package.bin";
    {
        // The enclosing block closes the stream, so the whole package is flushed before a child
        // opens it. The fixed seed gives the same bytes on each run of a given size.
        std::ofstream out(package, std::ios::binary);
        std::mt19937_64 random(14);
        std::vector<uint64_t> block(1 << 17);
        // A block is 131072 words of 8 bytes, exactly 1 MiB, so the loop runs mib times and the
        // file has no partial block.
        for (uint64_t written = 0; written < (mib << 20); written += block.size() * 8) {
            for (uint64_t& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const std::string self = Kestrin::Bench::SelfPath();
    int status = 0;
    try {
        Kestrin::Bench::ProcessOptions ours;
        ours.stdout_path = (dir / "ours.txt").string();
        Kestrin::Bench::ProcessOptions theirs;
        theirs.stdout_path = (dir / "theirs.txt").string();
        const auto comparison = Kestrin::Bench::Interleave(
            "SHA256HashFileMapping", "openssl dgst -sha256", rounds,
            [&] {
                return Kestrin::Bench::RunProcess({self, "--hash", package.string()}, ours);
            },
            [&] {
                return Kestrin::Bench::RunProcess(
                    {"openssl", "dgst", "-sha256", "-r", package.string()}, theirs);
            });
        const std::string digest = ReadLine(dir / "ours.txt");
        // With -r openssl puts the digest first on the line and the file name after it, so a
        // prefix match is enough. The empty case needs its own test because an empty string is a
        // prefix of any line.
        if (digest.empty() || ReadLine(dir / "theirs.txt").rfind(digest, 0) != 0) {
            throw std::runtime_error("the digests differ");
        }
        comparison.Print(
            ("SHA-256 of " + std::to_string(mib) + " MiB, file in the page cache").c_str());
    } catch (const std::exception& failure) {
        std::cerr << "sha256_bench: " << failure.what() << "\n";
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
