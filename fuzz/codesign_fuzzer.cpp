// A file asked for its signing team, with and without the check, and whether the team signed it.
// Input: one mode byte. Bit 0 set: the rest is the whole file, framing and all. Clear: two bytes
// of content length (little-endian), the content, then a signature that gets a well-formed
// trailer around it, so that mutations reach the signature, its certificates and its timestamp
// token rather than stopping at the framing. Bits 1-2 choose the kind asked for (program, seal,
// release file). Seeds made with this build's signing identities (codesign_fuzz_seeds) start
// with valid signatures by the team, another team, the platform and a rogue certificate, each
// unstamped and stamped, and a stamped seal.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/code_signature.h"
#include "foundation/filesystem.h"
#include "foundation/signature_trailer.h"

namespace {

std::string FileBytes(const uint8_t* data, size_t size) {
    namespace File = Kestrin::Utilities::File;
    if ((data[0] & 1) != 0) {
        return std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
    if (size < 3) return "";
    const size_t declared = data[1] | static_cast<size_t>(data[2]) << 8;
    const size_t content = std::min(declared, size - 3);
    std::string bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
    const size_t signature = bytes.size() - content;
    if (signature > 0 && signature <= File::kMaxSignatureSize) {
        const auto footer = File::MakeSignatureFooter(signature);
        bytes.append(footer.begin(), footer.end());
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace File = Kestrin::Utilities::File;
    if (size == 0) return 0;
    static const std::string path =
        (boost::filesystem::temp_directory_path() / ("codesign-fuzz-" + std::to_string(getpid())))
            .string();
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        const std::string bytes = FileBytes(data, size);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    constexpr File::SignatureKind kKinds[] = {File::SignatureKind::kProgram,
                                              File::SignatureKind::kSeal,
                                              File::SignatureKind::kReleaseFile};
    const auto kind = kKinds[((data[0] >> 1) & 3) % 3];
    File::GetSignatureTeamId(path, false, kind);
    File::GetSignatureTeamId(path, true, kind);
    if (const auto descriptor = File::GetSharedFileDescriptor(path, O_RDONLY)) {
        File::IsSignedByTeam(*descriptor, File::kExpectedTeamId, kind);
    }
    boost::filesystem::remove(path);
    return 0;
}
