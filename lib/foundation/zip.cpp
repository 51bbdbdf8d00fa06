#include "foundation/zip.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <minizip/unzip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/strings.h"
#include "zip_output.h"

namespace Kestrin::Utilities::Zip {

std::string DescribeZipError(int32_t code) {
    switch (code) {
        case kErrorEndOfList:
            return "no further entry";
        case kErrorParameter:
            return "invalid request";
        case kErrorBadArchive:
            return "not a zip archive, or a damaged one";
        case kErrorCrc:
            return "checksum mismatch";
        case kErrorStreamCreate:
            return "cannot set up reading";
        case kErrorArchiveOpen:
            return "cannot read the archive's directory";
        case kErrorOpen:
            return "cannot open";
        case kErrorRead:
            return "cannot read the archive";
        case kErrorWrite:
            return "cannot write the file";
        case kErrorUnsafeEntry:
            return "the entry would be written outside the destination";
        case kErrorUnsupportedMethod:
            return "unsupported compression method";
        case kErrorData:
            return "damaged compressed data";
        case kErrorTooLarge:
            return "more data than the destination may take";
        case kErrorDuplicateEntry:
            return "a second entry of the same name";
        default:
            return "archive library error";
    }
}

ZipException::ZipException(int32_t error, const std::string& detail)
    : code(error),
      text(DescribeZipError(error) + (detail.empty() ? "" : ": " + detail) + " (" +
           std::to_string(error) + ")") {}

namespace {

constexpr size_t kReadChunk = 32767;
// Reads are gathered into writes of up to this size.
constexpr size_t kCopyBuffer = 256 << 10;
constexpr size_t kDecodeChunk = 1 << 16;
constexpr uint64_t kLzmaMemoryLimit = uint64_t{1} << 30;

constexpr int kMethodStored = 0;
constexpr int kMethodDeflate = 8;
constexpr int kMethodBzip2 = 12;
constexpr int kMethodLzma = 14;
constexpr int kMethodXz = 95;

// General purpose flag: the LZMA data ends with an end-of-stream marker.
constexpr uint16_t kFlagLzmaEndMarker = 1 << 1;
constexpr uint16_t kExtraTimestamp = 0x5455;

// The archive as minizip reads it: small header reads and 16 KiB data reads,
// each after a seek. They are served from windows of the file read with
// pread, so a seek costs nothing and the kernel sees large sequential reads.
class ArchiveReader {
  public:
    explicit ArchiveReader(int descriptor) : descriptor_(descriptor) {
        for (Window& window : windows_) window.bytes.resize(kWindow);
    }
    ~ArchiveReader() { ::close(descriptor_); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Up to size bytes at offset; fewer only at the end of the file or on an error.
    size_t ReadAt(uint64_t offset, void* buffer, size_t size) {
        auto* out = static_cast<char*>(buffer);
        size_t done = 0;
        while (done < size) {
            const uint64_t at = offset + done;
            Window* hit = nullptr;
            for (Window& window : windows_) {
                if (at >= window.start && at < window.start + window.size) hit = &window;
            }
            if (hit != nullptr) {
                hit->used = ++clock_;
                const size_t from = static_cast<size_t>(at - hit->start);
                const size_t count = std::min(size - done, hit->size - from);
                std::memcpy(out + done, hit->bytes.data() + from, count);
                done += count;
                continue;
            }
            // A read larger than a window goes straight to the caller.
            Window& oldest = windows_[0].used <= windows_[1].used ? windows_[0] : windows_[1];
            const bool direct = size - done >= kWindow;
            char* target = direct ? out + done : oldest.bytes.data();
            const size_t wanted = direct ? size - done : kWindow;
            const ssize_t count = ::pread(descriptor_, target, wanted, static_cast<off_t>(at));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                failed_ = count < 0;
                break;
            }
            if (direct) {
                done += static_cast<size_t>(count);
            } else {
                oldest.start = at;
                oldest.size = static_cast<size_t>(count);
            }
        }
        return done;
    }

    bool ReadExactly(uint64_t offset, void* buffer, size_t size) {
        return ReadAt(offset, buffer, size) == size;
    }

    // Up to size bytes at offset (at most a window's), in place: valid until the next read.
    // Empty only at the end of the file or on an error.
    std::string_view View(uint64_t offset, size_t size) {
        Window* hit = nullptr;
        for (Window& window : windows_) {
            if (offset >= window.start && offset < window.start + window.size) hit = &window;
        }
        if (hit == nullptr) {
            Window& oldest = windows_[0].used <= windows_[1].used ? windows_[0] : windows_[1];
            ssize_t count = 0;
            do {
                count = ::pread(descriptor_, oldest.bytes.data(), kWindow, static_cast<off_t>(offset));
            } while (count < 0 && errno == EINTR);
            if (count <= 0) {
                failed_ = count < 0;
                return {};
            }
            oldest.start = offset;
            oldest.size = static_cast<size_t>(count);
            hit = &oldest;
        }
        hit->used = ++clock_;
        const size_t from = static_cast<size_t>(offset - hit->start);
        return {hit->bytes.data() + from, std::min(size, hit->size - from)};
    }

    size_t Read(void* buffer, size_t size) {
        const size_t count = ReadAt(position_, buffer, size);
        position_ += count;
        return count;
    }

    // The file's size; -1 when it cannot be read.
    int64_t Size() const {
        struct stat status {};
        return ::fstat(descriptor_, &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
    }

    bool Seek(int64_t offset, int origin) {
        int64_t base = 0;
        if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
            base = static_cast<int64_t>(position_);
        } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
            base = Size();
            if (base < 0) {
                return false;
            }
        }
        if (base + offset < 0) {
            return false;
        }
        position_ = static_cast<uint64_t>(base + offset);
        return true;
    }

    uint64_t Position() const { return position_; }
    bool Failed() const { return failed_; }

  private:
    // Two windows: minizip walks the central directory at the end of the
    // file and each entry's header and data near its start, in turns.
    static constexpr size_t kWindow = 256 << 10;
    struct Window {
        std::vector<char> bytes;
        uint64_t start = 0;
        size_t size = 0;
        uint64_t used = 0;
    };

    int descriptor_;
    Window windows_[2];
    uint64_t clock_ = 0;
    uint64_t position_ = 0;
    bool failed_ = false;
};

voidpf OpenArchiveFile(voidpf opaque, const void*, int) {
    return opaque;
}

uLong ReadArchiveFile(voidpf, voidpf stream, void* buffer, uLong size) {
    return static_cast<uLong>(static_cast<ArchiveReader*>(stream)->Read(buffer, size));
}

uLong WriteArchiveFile(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T TellArchiveFile(voidpf, voidpf stream) {
    return static_cast<ArchiveReader*>(stream)->Position();
}

long SeekArchiveFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    // Backward relative seeks arrive as two's complement.
    return static_cast<ArchiveReader*>(stream)->Seek(static_cast<int64_t>(offset), origin) ? 0 : -1;
}

int CloseArchiveFile(voidpf, voidpf) {
    return 0;  // the archive handle owns the reader
}

int ErrorArchiveFile(voidpf, voidpf stream) {
    return static_cast<ArchiveReader*>(stream)->Failed() ? 1 : 0;
}

// The Unix dates of an entry: the extended timestamp field when present,
// else its DOS date as local time.
struct EntryDates {
    time_t modified = 0;
    time_t accessed = 0;
};

uint32_t ReadLittleEndian32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

EntryDates ReadDates(const unz_file_info64& info, std::basic_string_view<unsigned char> extra) {
    EntryDates dates;
    bool dated = false;
    size_t offset = 0;
    while (offset + 4 <= extra.size()) {
        const uint16_t id = static_cast<uint16_t>(extra[offset] | extra[offset + 1] << 8);
        const size_t size = static_cast<size_t>(extra[offset + 2] | extra[offset + 3] << 8);
        const size_t data = offset + 4;
        if (size > extra.size() - data) {
            break;
        }
        if (id == kExtraTimestamp && size >= 5) {
            const unsigned char flags = extra[data];
            const auto modified = static_cast<int32_t>(ReadLittleEndian32(&extra[data + 1]));
            if (flags & 1) {
                dated = true;
                dates.modified = modified;
                dates.accessed = modified;
                if ((flags & 2) && size >= 9) {
                    dates.accessed = static_cast<int32_t>(ReadLittleEndian32(&extra[data + 5]));
                }
            }
        }
        offset = data + size;
    }
    if (dated) {
        return dates;  // the local-time conversion costs a look at the zone file
    }
    struct tm local {};
    local.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
    local.tm_min = static_cast<int>(info.tmu_date.tm_min);
    local.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
    local.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
    local.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
    local.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
    local.tm_isdst = -1;
    dates.modified = mktime(&local);
    dates.accessed = dates.modified;
    return dates;
}

// Splits an entry name into the components below the destination; refuses a
// name that would leave it.
std::vector<std::string> SafeComponents(const std::string& name) {
    if (name.front() == '/') {
        throw ZipException(kErrorUnsafeEntry);
    }
    std::vector<std::string> components;
    for (std::string& piece : String::Split(name, "/")) {
        if (piece == "..") {
            throw ZipException(kErrorUnsafeEntry);
        }
        if (!piece.empty() && piece != ".") {
            components.push_back(std::move(piece));
        }
    }
    return components;
}

// Where decoded bytes go: counted against the entry's size and the
// extraction's budget, checksummed unless minizip checks them itself, then
// written.
class EntrySink {
  public:
    EntrySink(Output::OutputFile& file, uint64_t expected_size, uint64_t budget, bool checksum)
        : file_(file), expected_size_(expected_size), budget_(budget), checksum_(checksum) {}

    void Put(const char* bytes, size_t count) {
        if (count == 0) {
            return;
        }
        if (count > expected_size_ - std::min(written_, expected_size_)) {
            throw ZipException(kErrorData);  // more than the entry declares
        }
        if (count > budget_) {
            throw ZipException(kErrorTooLarge);
        }
        budget_ -= count;
        if (checksum_) {
            // Several times faster than zlib's crc32 on processors with carry-less multiply.
            crc_ = libdeflate_crc32(crc_, bytes, count);
        }
        written_ += count;
        file_.Write(bytes, count);
    }

    uint64_t Written() const { return written_; }
    uint32_t Crc() const { return crc_; }

  private:
    Output::OutputFile& file_;
    uint64_t expected_size_;
    uint64_t budget_;
    bool checksum_;
    uint64_t written_ = 0;
    uint32_t crc_ = 0;
};

// The entry's next bytes, at most `capacity` of them, valid until the next call; empty at
// their end. Decoders read the archive's own buffer this way, without a copy.
using ChunkSource = std::function<std::string_view(size_t capacity)>;

// What minizip reads of the open entry (decoded, or raw when opened raw), in reads of at most
// kReadChunk bytes.
ChunkSource MinizipSource(unzFile file, std::vector<char>& buffer) {
    return [file, &buffer](size_t capacity) {
        const int count = unzReadCurrentFile(
            file, buffer.data(), static_cast<unsigned>(std::min(capacity, buffer.size())));
        if (count < 0) {
            throw ZipException(count);
        }
        return std::string_view(buffer.data(), static_cast<size_t>(count));
    };
}

uint16_t Read16(const unsigned char* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// An entry's stored bytes, read straight from the archive: minizip would copy
// them through its own buffer and checksum them on the way (and refuses to
// open methods it cannot inflate, even raw). They are found through the
// entry's central directory record (where minizip stands) and its local header.
ChunkSource LocalHeaderSource(ArchiveReader& archive, unzFile file, const unz_file_info64& info) {
    constexpr uint32_t kCentralSignature = 0x02014b50;
    constexpr uint32_t kLocalSignature = 0x04034b50;
    unsigned char central[46];
    if (!archive.ReadExactly(unzGetOffset64(file), central, sizeof(central)) ||
        ReadLittleEndian32(central) != kCentralSignature) {
        throw ZipException(kErrorBadArchive);
    }
    uint64_t local_offset = ReadLittleEndian32(central + 42);
    if (local_offset == 0xffffffff) {
        // Zip64: the offset follows the sizes that are too large in the extra field.
        std::vector<unsigned char> extra(Read16(central + 30));
        if (!archive.ReadExactly(unzGetOffset64(file) + 46 + Read16(central + 28), extra.data(),
                                 extra.size())) {
            throw ZipException(kErrorBadArchive);
        }
        bool found = false;
        for (size_t at = 0; at + 4 <= extra.size();) {
            const size_t size = Read16(&extra[at + 2]);
            if (Read16(&extra[at]) == 1) {
                size_t field = at + 4;
                field += ReadLittleEndian32(central + 24) == 0xffffffff ? 8 : 0;
                field += ReadLittleEndian32(central + 20) == 0xffffffff ? 8 : 0;
                if (field + 8 <= at + 4 + size && field + 8 <= extra.size()) {
                    local_offset = ReadLittleEndian32(&extra[field]) |
                                   uint64_t{ReadLittleEndian32(&extra[field + 4])} << 32;
                    found = true;
                }
                break;
            }
            at += 4 + size;
        }
        if (!found) {
            throw ZipException(kErrorBadArchive);
        }
    }
    unsigned char local[30];
    if (!archive.ReadExactly(local_offset, local, sizeof(local)) ||
        ReadLittleEndian32(local) != kLocalSignature ||
        Read16(local + 8) != info.compression_method || Read16(local + 26) != info.size_filename) {
        throw ZipException(kErrorBadArchive);
    }
    const uint64_t data_offset = local_offset + 30 + Read16(local + 26) + Read16(local + 28);
    uint64_t remaining = info.compressed_size;
    uint64_t position = data_offset;
    return [&archive, remaining, position](size_t capacity) mutable {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(capacity, remaining));
        if (wanted == 0) {
            return std::string_view();
        }
        const std::string_view bytes = archive.View(position, wanted);
        if (bytes.empty()) {
            throw ZipException(kErrorRead);
        }
        position += bytes.size();
        remaining -= bytes.size();
        return bytes;
    };
}

// Reads of at most kReadChunk bytes are gathered in `buffer` and reach the
// file together: one write per buffer, not one per read.
void CopyDecoded(const ChunkSource& source, EntrySink& sink, std::vector<char>& buffer) {
    size_t filled = 0;
    while (true) {
        if (buffer.size() - filled < kReadChunk) {
            sink.Put(buffer.data(), filled);
            filled = 0;
        }
        const std::string_view bytes = source(kReadChunk);
        if (bytes.empty()) {
            break;
        }
        std::memcpy(buffer.data() + filled, bytes.data(), bytes.size());
        filled += bytes.size();
    }
    sink.Put(buffer.data(), filled);
}

// Raw deflate data, read in place in pieces of at most kReadChunk bytes, inflated straight
// into `output` and written a buffer at a time.
void DecodeDeflate(const ChunkSource& source, EntrySink& sink, std::vector<char>& output) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        throw ZipException(kErrorData);
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, &inflateEnd);
    size_t filled = 0;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        if (stream.avail_in == 0) {
            const std::string_view bytes = source(kReadChunk);
            if (bytes.empty()) {
                throw ZipException(kErrorData);  // the stream stops before its end
            }
            // zlib only reads through next_in.
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
            stream.avail_in = static_cast<uInt>(bytes.size());
        }
        stream.next_out = reinterpret_cast<Bytef*>(output.data() + filled);
        stream.avail_out = static_cast<uInt>(output.size() - filled);
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            throw ZipException(kErrorData);
        }
        filled = output.size() - stream.avail_out;
        if (filled == output.size() || result == Z_STREAM_END) {
            sink.Put(output.data(), filled);
            filled = 0;
        }
    }
}

void DecodeBzip2(const ChunkSource& source, EntrySink& sink) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
        throw ZipException(kErrorData);
    }
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&stream, &BZ2_bzDecompressEnd);
    std::vector<char> output(kDecodeChunk);
    bool output_full = false;
    while (true) {
        // A full output buffer may leave decoded bytes behind: drain before reading on.
        if (stream.avail_in == 0 && !output_full) {
            const std::string_view bytes = source(kReadChunk);
            if (bytes.empty()) {
                throw ZipException(kErrorData);  // the stream stops before its end
            }
            // libbz2 only reads through next_in.
            stream.next_in = const_cast<char*>(bytes.data());
            stream.avail_in = static_cast<unsigned>(bytes.size());
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<unsigned>(output.size());
        const int result = BZ2_bzDecompress(&stream);
        if (result != BZ_OK && result != BZ_STREAM_END) {
            throw ZipException(kErrorData);
        }
        sink.Put(output.data(), output.size() - stream.avail_out);
        if (result == BZ_STREAM_END) {
            return;
        }
        output_full = stream.avail_out == 0;
    }
}

void RunLzma(const ChunkSource& source, lzma_stream& stream, EntrySink& sink,
             std::vector<uint8_t> prefix) {
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&stream, &lzma_end);
    std::vector<uint8_t> output(kDecodeChunk);
    bool input_done = false;
    bool prefix_pending = !prefix.empty();
    while (true) {
        if (stream.avail_in == 0 && !input_done) {
            if (prefix_pending) {
                stream.next_in = prefix.data();
                stream.avail_in = prefix.size();
                prefix_pending = false;
            } else {
                const std::string_view bytes = source(kReadChunk);
                stream.next_in = reinterpret_cast<const uint8_t*>(bytes.data());
                stream.avail_in = bytes.size();
                input_done = bytes.empty();
            }
        }
        stream.next_out = output.data();
        stream.avail_out = output.size();
        const lzma_ret result = lzma_code(&stream, input_done ? LZMA_FINISH : LZMA_RUN);
        sink.Put(reinterpret_cast<const char*>(output.data()), output.size() - stream.avail_out);
        if (result == LZMA_STREAM_END) {
            return;
        }
        if (result != LZMA_OK) {
            throw ZipException(kErrorData);
        }
    }
}

void DecodeXz(const ChunkSource& source, EntrySink& sink) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&stream, kLzmaMemoryLimit, 0) != LZMA_OK) {
        throw ZipException(kErrorData);
    }
    RunLzma(source, stream, sink, {});
}

// A zip LZMA entry is a 4-byte header (version, properties size), the
// properties and the raw stream; it is decoded as the equivalent .lzma file.
void DecodeLzma(const ChunkSource& source, EntrySink& sink, uint64_t size, bool end_marker) {
    std::vector<char> pending;
    const auto read_at_least = [&](size_t size) {
        while (pending.size() < size) {
            const std::string_view bytes = source(kReadChunk);
            if (bytes.empty()) {
                throw ZipException(kErrorData);
            }
            pending.insert(pending.end(), bytes.begin(), bytes.end());
        }
    };
    read_at_least(4);
    const size_t properties_size =
        static_cast<unsigned char>(pending[2]) | static_cast<unsigned char>(pending[3]) << 8;
    if (properties_size != 5) {
        throw ZipException(kErrorData);
    }
    read_at_least(4 + properties_size);
    std::vector<uint8_t> prefix(pending.begin() + 4, pending.begin() + 9);
    const uint64_t declared = end_marker ? std::numeric_limits<uint64_t>::max() : size;
    for (int i = 0; i < 8; ++i) {
        prefix.push_back(static_cast<uint8_t>(declared >> (8 * i)));
    }
    prefix.insert(prefix.end(), pending.begin() + 9, pending.end());

    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, kLzmaMemoryLimit) != LZMA_OK) {
        throw ZipException(kErrorData);
    }
    RunLzma(source, stream, sink, std::move(prefix));
}

// minizip does not find an end record at the very start of the file, which is
// where an archive without entries has it.
bool IsEmptyArchive(ArchiveReader& archive) {
    constexpr uint32_t kEndSignature = 0x06054b50;
    unsigned char end[22];
    if (!archive.ReadExactly(0, end, sizeof(end)) || ReadLittleEndian32(end) != kEndSignature ||
        Read16(end + 8) != 0 || Read16(end + 10) != 0 || ReadLittleEndian32(end + 12) != 0 ||
        ReadLittleEndian32(end + 16) != 0) {
        return false;
    }
    return archive.Size() == static_cast<int64_t>(sizeof(end) + Read16(end + 20));
}

}  // namespace

struct ZipArchive {
    // What minizip reads through, and what the entries it will not open are read with.
    std::unique_ptr<ArchiveReader> reader;
    unzFile file = nullptr;
    // An entry's name and extra field, read into the same room every time.
    std::vector<char> name_buffer = std::vector<char>(0x10000 + 1);
    std::vector<unsigned char> extra = std::vector<unsigned char>(0x10000);
    std::vector<char> copy_buffer = std::vector<char>(kCopyBuffer);
    std::vector<char> input_buffer = std::vector<char>(kReadChunk);
    uint64_t bytes_written = 0;
    std::string destination;
    std::unique_ptr<Output::DestinationTree> tree;
    // The bound when the caller gives none, fixed when the destination is opened.
    uint64_t default_limit = 0;
    // Names extracted into the destination so far, as joined components.
    std::set<std::string> names;

    ~ZipArchive() {
        if (file != nullptr) {
            unzClose(file);
        }
    }

    Output::DestinationTree& Tree(const std::string& path) {
        if (!tree || destination != path) {
            tree = Output::OpenDestination(path);
            destination = path;
            default_limit = std::min(kDefaultMaxTotalBytes, tree->AvailableBytes());
            names.clear();
        }
        return *tree;
    }

    // Remembers a name; false when an earlier entry had it.
    bool Claim(const std::vector<std::string>& components) {
        std::string joined;
        for (const auto& component : components) {
            joined += component;
            joined += '/';
        }
        return names.insert(std::move(joined)).second;
    }
};

ZipHandle OpenZipHandle(const std::string& path, int mode) {
    if (mode != kOpenModeRead) {
        throw ZipException(kErrorParameter);
    }
    auto archive = std::make_shared<ZipArchive>();
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw ZipException(kErrorOpen, path + ": " + std::strerror(errno));
    }
    archive->reader = std::make_unique<ArchiveReader>(descriptor);
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &OpenArchiveFile;
    functions.zread_file = &ReadArchiveFile;
    functions.zwrite_file = &WriteArchiveFile;
    functions.ztell64_file = &TellArchiveFile;
    functions.zseek64_file = &SeekArchiveFile;
    functions.zclose_file = &CloseArchiveFile;
    functions.zerror_file = &ErrorArchiveFile;
    functions.opaque = archive->reader.get();
    archive->file = unzOpen2_64(path.c_str(), &functions);
    if (archive->file == nullptr && !IsEmptyArchive(*archive->reader)) {
        throw ZipException(kErrorArchiveOpen);
    }
    return archive;
}

namespace {

// ExtractCurrentFile; `name` is the entry's name once it is known.
void ExtractEntry(const ZipHandle& handle, const std::string& destination,
                  const UnzipOptions& options, std::string& entry_name) {
    if (!handle) {
        throw ZipException(kErrorParameter);
    }
    if (handle->file == nullptr) {
        throw ZipException(kErrorEndOfList);
    }
    unzFile file = handle->file;
    unz_file_info64 info{};
    std::vector<char>& name_buffer = handle->name_buffer;
    int result = unzGetCurrentFileInfo64(file, &info, name_buffer.data(), name_buffer.size() - 1,
                                         handle->extra.data(), handle->extra.size(), nullptr, 0);
    if (result != UNZ_OK) {
        throw ZipException(result);
    }
    const std::basic_string_view<unsigned char> extra(
        handle->extra.data(), std::min<size_t>(info.size_file_extra, handle->extra.size()));
    // What the file system would see of the name: it ends at the first NUL.
    const std::string name(name_buffer.data(), strnlen(name_buffer.data(), info.size_filename));
    entry_name = name;
    if (name.empty()) {
        handle->Tree(destination);
        return;
    }
    const std::vector<std::string> components = SafeComponents(name);
    Output::DestinationTree& tree = handle->Tree(destination);
    if (!components.empty() && !handle->Claim(components)) {
        throw ZipException(kErrorDuplicateEntry);
    }
    if (name.back() == '/' || components.empty()) {
        tree.MakeDirectories(components);
        return;
    }
    const uint64_t limit =
        options.max_total_bytes == 0 ? handle->default_limit : options.max_total_bytes;
    const uint64_t budget = limit - std::min(limit, handle->bytes_written);
    if (info.uncompressed_size > budget) {
        throw ZipException(kErrorTooLarge);
    }

    const int method = static_cast<int>(info.compression_method);
    constexpr uint16_t kFlagEncrypted = 1;
    const bool encrypted = (info.flag & kFlagEncrypted) != 0;
    const bool known = method == kMethodStored || method == kMethodDeflate ||
                       method == kMethodBzip2 || method == kMethodLzma || method == kMethodXz;
    if (!known || (encrypted && (method == kMethodLzma || method == kMethodXz))) {
        throw ZipException(kErrorUnsupportedMethod, "method " + std::to_string(method));
    }
    // Entries are read straight from the archive and decoded here; only
    // encrypted ones go through minizip, which decrypts them (and inflates
    // and checks stored and deflate ones itself).
    const bool decoded_by_minizip =
        encrypted && (method == kMethodStored || method == kMethodDeflate);
    struct EntryCloser {
        unzFile file = nullptr;
        int Close() { return unzCloseCurrentFile(std::exchange(file, nullptr)); }
        ~EntryCloser() {
            if (file != nullptr) {
                unzCloseCurrentFile(file);
            }
        }
    } entry;
    ChunkSource source;
    if (encrypted) {
        result = unzOpenCurrentFile3(file, nullptr, nullptr, decoded_by_minizip ? 0 : 1,
                                     options.password.empty() ? nullptr : options.password.c_str());
        if (result != UNZ_OK) {
            throw ZipException(result);
        }
        entry.file = file;
        source = MinizipSource(file, handle->input_buffer);
    } else {
        source = LocalHeaderSource(*handle->reader, file, info);
    }

    std::unique_ptr<Output::OutputFile> output = tree.CreateFile(components);
    EntrySink sink(*output, info.uncompressed_size, budget, !decoded_by_minizip);
    try {
        switch (method) {
            case kMethodBzip2:
                DecodeBzip2(source, sink);
                break;
            case kMethodLzma:
                DecodeLzma(source, sink, info.uncompressed_size,
                           (info.flag & kFlagLzmaEndMarker) != 0);
                break;
            case kMethodXz:
                DecodeXz(source, sink);
                break;
            case kMethodDeflate:
                if (!decoded_by_minizip) {
                    DecodeDeflate(source, sink, handle->copy_buffer);
                    break;
                }
                [[fallthrough]];
            default:
                CopyDecoded(source, sink, handle->copy_buffer);
                break;
        }
        if (sink.Written() != info.uncompressed_size) {
            throw ZipException(kErrorData);
        }
        // minizip checks what it decoded itself when the entry is closed.
        if (!decoded_by_minizip && sink.Crc() != info.crc) {
            throw ZipException(kErrorCrc);
        }
        if (entry.file != nullptr && (result = entry.Close()) != UNZ_OK) {
            throw ZipException(result);
        }
        const EntryDates dates = ReadDates(info, extra);
        output->Finish(static_cast<uint32_t>(info.external_fa >> 16), dates.modified,
                       dates.accessed);
    } catch (...) {
        handle->bytes_written += sink.Written();
        output->Discard();
        throw;
    }
    handle->bytes_written += sink.Written();
}

}  // namespace

void ExtractCurrentFile(const ZipHandle& handle, const std::string& destination,
                        const UnzipOptions& options) {
    std::string name;
    try {
        ExtractEntry(handle, destination, options, name);
    } catch (ZipException& failure) {
        if (!name.empty()) {
            failure.text = "entry \"" + name + "\": " + failure.text;
        }
        throw;
    }
}

void ExtractAll(const ZipHandle& handle, const std::string& destination,
                const UnzipOptions& options) {
    if (!handle) {
        throw ZipException(kErrorParameter);
    }
    if (handle->file == nullptr) {
        return;  // no entries
    }
    unz_global_info64 global{};
    int result = unzGetGlobalInfo64(handle->file, &global);
    if (result != UNZ_OK) {
        throw ZipException(result);
    }
    if (global.number_entry == 0) {
        return;
    }
    result = unzGoToFirstFile(handle->file);
    if (result == UNZ_END_OF_LIST_OF_FILE) {
        return;
    }
    while (true) {
        if (result != UNZ_OK) {
            throw ZipException(result);
        }
        ExtractCurrentFile(handle, destination, options);
        result = unzGoToNextFile(handle->file);
        if (result == UNZ_END_OF_LIST_OF_FILE) {
            return;
        }
    }
}

void UnzipFile(const std::string& archive, const std::string& destination,
               const UnzipOptions& options) {
    ExtractAll(OpenZipHandle(archive, kOpenModeRead), destination, options);
}

}  // namespace Kestrin::Utilities::Zip
