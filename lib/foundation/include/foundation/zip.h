#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Kestrin::Utilities::Zip {

// Result codes carried by ZipException. The archive library's own codes pass
// through unchanged (-100 end of list, -102 parameter, -103 bad archive,
// -104 internal, -105 CRC); the others are this unit's.
inline constexpr int32_t kErrorEndOfList = -100;
inline constexpr int32_t kErrorParameter = -102;
inline constexpr int32_t kErrorBadArchive = -103;
inline constexpr int32_t kErrorCrc = -105;
inline constexpr int32_t kErrorStreamCreate = -109;
inline constexpr int32_t kErrorArchiveOpen = -110;
inline constexpr int32_t kErrorOpen = -111;
inline constexpr int32_t kErrorRead = -115;
inline constexpr int32_t kErrorWrite = -116;
// An entry that would be written outside the destination: an absolute name, a
// ".." component, or a symbolic link on its way.
inline constexpr int32_t kErrorUnsafeEntry = -118;
// A compression method this unpacker cannot decode; nothing is written for it.
inline constexpr int32_t kErrorUnsupportedMethod = -119;
// Compressed data that does not decode.
inline constexpr int32_t kErrorData = -120;
// More bytes than the extraction may write (UnzipOptions::max_total_bytes, or
// by default the destination's free space up to kDefaultMaxTotalBytes).
inline constexpr int32_t kErrorTooLarge = -121;
// A second entry of a name already extracted from this archive.
inline constexpr int32_t kErrorDuplicateEntry = -122;

// The most one extraction writes when the caller sets no bound of its own.
inline constexpr uint64_t kDefaultMaxTotalBytes = uint64_t{8} << 30;
// The most permission bits an extracted file or folder gets: nothing
// writable by group or others, no set-id or sticky bits.
inline constexpr uint32_t kMaxExtractedMode = 0755;

inline constexpr int kOpenModeRead = 1;

// Deliberately not a standard exception: its reporters catch it by type.
class ZipException {
  public:
    // `detail` adds what the code cannot say: the file, the system's own error.
    explicit ZipException(int32_t error, const std::string& detail = "");

    int32_t code;
    // The failure in words, ending with the code: "not a zip archive (-103)", or
    // "entry "tovi_s": cannot write the file: No space left on device (-116)".
    std::string text;
};

// What a result code means, in words.
std::string DescribeZipError(int32_t code);

struct UnzipOptions {
    // Traditional zip password; empty for none.
    std::string password;
    // Upper bound on the bytes written by one extraction; 0 for the default:
    // the destination's free space, at most kDefaultMaxTotalBytes.
    uint64_t max_total_bytes = 0;
};

// An open archive, positioned on one entry; closed with its last owner.
struct ZipArchive;
using ZipHandle = std::shared_ptr<ZipArchive>;

// Opens the archive at path for reading (mode kOpenModeRead).
ZipHandle OpenZipHandle(const std::string& path, int mode);

// Extracts the entry the handle is positioned on below destination: parent
// directories are created, the entry's dates and permission bits (masked with
// kMaxExtractedMode) restored. A file already at the target is replaced, never
// written through. Entries that would leave destination, that repeat a name
// this handle already extracted, or that declare more bytes than the bound
// leaves are refused before anything is written for them.
void ExtractCurrentFile(const ZipHandle& handle, const std::string& destination,
                        const UnzipOptions& options = {});

// Extracts every entry in archive order. Entries extracted before a failure
// stay on disk; a partly written file of the failing entry does not.
void ExtractAll(const ZipHandle& handle, const std::string& destination,
                const UnzipOptions& options = {});

// OpenZipHandle + ExtractAll.
void UnzipFile(const std::string& archive, const std::string& destination,
               const UnzipOptions& options = {});

}  // namespace Kestrin::Utilities::Zip
