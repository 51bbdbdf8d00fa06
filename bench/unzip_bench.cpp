// Unpacks the same zip archives with Utilities::Zip, with bsdtar and with the
// unzip command, in interleaved rounds, each side a whole process: one
// archive of 20 000 small files in a bundle-like tree of folders, and one of a
// single 1 GiB file (half text, half random bytes). The packages are made
// with the zip command; every unpacked byte is compared with bsdtar's.
//
//   unzip_bench [rounds] [small files] [large MiB]   (default 5, 20000, 1024; 0 skips one)
//   unzip_bench --unzip ARCHIVE DESTINATION

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "foundation/zip.h"

namespace {

namespace fs = std::filesystem;
using Kestrin::Bench::ProcessOptions;
using Kestrin::Bench::RunProcess;

// Whole lines are added until the text is long enough, then the surplus is cut, so the result has
// exactly the requested size and may end in the middle of a line. The same size gives the same
// text.
std::string Text(size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += "function tovi_" + std::to_string(i) + "(value) { return value * " +
                std::to_string(i % 97) + "; }\n";
    }
    text.resize(size);
    return text;
}

// Fills the tree with slices of one shared 1 MiB text. The seed is fixed, so the same file count
// produces the same tree.
void MakeSmallFiles(const fs::path& root, int files) {
    std::mt19937_64 random(20000);
    const std::string text = Text(1 << 20);
    for (int i = 0; i < files; ++i) {
        // 8, 23 and 5 share no factor, so the three remainders together reach 920 different
        // folders, and 20000 files put 21 or 22 in each. File 100, for example, goes to
        // Resources4/lang8/part0.
        const fs::path dir = root / "Tovi.app/Contents" / ("Resources" + std::to_string(i % 8)) /
                             ("lang" + std::to_string(i % 23)) / ("part" + std::to_string(i % 5));
        fs::create_directories(dir);
        // Sizes run from 512 to 16383 bytes, far below the text's 1048576, so the remainder taken
        // for the offset below has a positive divisor and each slice keeps its full length.
        const size_t size = 512 + random() % 15872;
        std::ofstream(dir / ("file" + std::to_string(i) + ".txt"), std::ios::binary)
            << text.substr(random() % (text.size() - size), size);
    }
}

// Alternates 1 MiB of text with 1 MiB of random bytes, starting with text, so an odd mib has one
// more text block than random ones.
void MakeLargeFile(const fs::path& root, uint64_t mib) {
    fs::create_directories(root);
    std::ofstream out(root / "engine.bin", std::ios::binary);
    std::mt19937_64 random(1024);
    const std::string text = Text(1 << 20);
    std::string block(1 << 20, '\0');
    for (uint64_t i = 0; i < mib; ++i) {
        if (i % 2 == 0) {
            out << text;
            continue;
        }
        // Each random block is refilled completely, 131072 words of 8 bytes. Copying with memcpy
        // avoids writing to the string's characters through a uint64_t pointer.
        for (size_t at = 0; at + 8 <= block.size(); at += 8) {
            const uint64_t word = random();
            std::memcpy(&block[at], &word, 8);
        }
        out << block;
    }
}

// Walks the first tree and compares each regular file with the one at the same relative path in
// the second. Only files count: a folder that is empty on one side makes no difference. A root
// that does not exist makes the iterator throw.
bool SameTrees(const fs::path& a, const fs::path& b) {
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(a)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream x(entry.path(), std::ios::binary);
        std::ifstream y(b / fs::relative(entry.path(), a), std::ios::binary);
        // A file missing from b fails to open and ends the comparison. Passing both end iterators
        // makes files of different length unequal, even when one is the start of the other.
        if (!y ||
            !std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                        std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>())) {
            return false;
        }
    }
    // The loop above cannot notice files that exist only in b. If a has 3 files and b has the same
    // 3 and one more, only the counts, 3 against 4, show it.
    size_t theirs = 0;
    for (const auto& entry : fs::recursive_directory_iterator(b)) {
        theirs += entry.is_regular_file() ? 1 : 0;
    }
    return files == theirs;
}

// Checks the unpacked result once against bsdtar before any round is run, then compares speed with
// each of the two tools. Both tools unpack into the same folder, so clean is passed along to empty
// it.
void Compare(const std::string& title, const fs::path& archive, const fs::path& work, int rounds) {
    const std::string self = Kestrin::Bench::SelfPath();
    const fs::path ours = work / "ours";
    const fs::path theirs = work / "theirs";
    const auto clean = [&] {
        fs::remove_all(ours);
        fs::remove_all(theirs);
    };
    const auto unpack_ours = [&] {
        return RunProcess({self, "--unzip", archive.string(), ours.string()});
    };
    const auto bsdtar = [&] {
        // bsdtar enters the -C folder without creating it, so the folder must exist before the
        // process starts.
        fs::create_directories(theirs);
        return RunProcess({"bsdtar", "-xf", archive.string(), "-C", theirs.string()});
    };
    const auto unzip = [&] {
        fs::create_directories(theirs);
        // -o overwrites without asking; a prompt would leave the child waiting for an answer.
        return RunProcess({"unzip", "-q", "-o", archive.string(), "-d", theirs.string()});
    };
    clean();
    unpack_ours();
    bsdtar();
    if (!SameTrees(ours, theirs)) throw std::runtime_error(title + ": differs from bsdtar's");
    clean();
    const double packed = static_cast<double>(fs::file_size(archive)) / (1 << 20);
    const std::string heading =
        title + " (" + std::to_string(static_cast<int>(packed)) + " MiB packed)";
    Kestrin::Bench::Interleave("Utilities::Zip", "bsdtar -xf", rounds, unpack_ours, bsdtar, clean)
        .Print((heading + ", against bsdtar").c_str());
    Kestrin::Bench::Interleave("Utilities::Zip", "unzip -q", rounds, unpack_ours, unzip, clean)
        .Print((heading + ", against unzip").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // The child's side of unpack_ours. An archive that fails with ZipException ends with status 1
    // and its code on standard error.
    if (argc == 4 && std::string(argv[1]) == "--unzip") {
        try {
            Kestrin::Utilities::Zip::UnzipFile(argv[2], argv[3]);
        } catch (const Kestrin::Utilities::Zip::ZipException& failure) {
            std::cerr << "ZipException " << failure.code << "\n";
            return 1;
        }
        return 0;
    }
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
    const int small_files = argc > 2 ? std::stoi(argv[2]) : 20000;
    const uint64_t large_mib = argc > 3 ? std::stoull(argv[3]) : 1024;
    const fs::path work = fs::temp_directory_path() / ("unzip_bench_" + std::to_string(getpid()));
    int status = 0;
    try {
        ProcessOptions in_tree;
        if (small_files > 0) {
            // zip runs inside the tree and packs ".", so entry names are relative to it. The
            // archive is written next to the tree, not in it, and so cannot pack itself.
            in_tree.directory = (work / "small").string();
            MakeSmallFiles(work / "small", small_files);
            RunProcess({"zip", "-q", "-r", "-6", (work / "small.zip").string(), "."}, in_tree);
            // Only the archive is needed from here on. Dropping the source tree now, and the
            // archive after its comparison, keeps them from taking up disk space during the large
            // file's turn.
            fs::remove_all(work / "small");
            Compare(std::to_string(small_files) + " small files", work / "small.zip", work, rounds);
            fs::remove(work / "small.zip");
        }
        if (large_mib > 0) {
            in_tree.directory = (work / "large").string();
            MakeLargeFile(work / "large", large_mib);
            RunProcess({"zip", "-q", "-r", "-6", (work / "large.zip").string(), "."}, in_tree);
            fs::remove_all(work / "large");
            Compare("one file of " + std::to_string(large_mib) + " MiB", work / "large.zip", work,
                    rounds);
        }
    } catch (const std::exception& failure) {
        std::cerr << "unzip_bench: " << failure.what() << "\n";
        status = 1;
    }
    // Reached after success and failure alike. If both sizes were 0 the folder was never made, and
    // remove_all accepts that.
    fs::remove_all(work);
    return status;
}
