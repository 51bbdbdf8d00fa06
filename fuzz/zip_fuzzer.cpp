// Unpacks arbitrary bytes as a zip archive into a temporary folder. Besides
// memory errors, it stops on anything written beside the destination.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/zip.h"

namespace {

namespace fs = std::filesystem;

const fs::path& WorkFolder() {
    static const fs::path folder = [] {
        const fs::path path =
            fs::temp_directory_path() / ("zip_fuzzer_" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace Zip = Kestrin::Utilities::Zip;
    const fs::path& work = WorkFolder();
    const fs::path archive = work / "archive.zip";
    const fs::path destination = work / "out";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        // Bounded so that a small input cannot fill the disk.
        Zip::UnzipFile(archive.string(), destination.string(),
                       {.password = "", .max_total_bytes = 64u << 20});
    } catch (const Zip::ZipException&) {
    }
    for (const auto& entry : fs::directory_iterator(work)) {
        if (entry.path() != archive && entry.path() != destination) {
            std::abort();  // written outside the destination
        }
    }
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    return 0;
}
