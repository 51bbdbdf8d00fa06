// A file of arbitrary bytes asked for its signing team, with and without the check.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "foundation/code_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path =
        (boost::filesystem::temp_directory_path() / ("codesign-fuzz-" + std::to_string(getpid())))
            .string();
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Kestrin::Utilities::File::GetSignatureTeamId(path, false);
    Kestrin::Utilities::File::GetSignatureTeamId(path, true);
    boost::filesystem::remove(path);
    return 0;
}
