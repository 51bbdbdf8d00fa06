/*
 * Builds a whole zip archive in one string. For each entry Build compresses the content, appends a
 * local header and the data to the archive, and gathers the matching directory record in a second
 * string, which goes after the last entry and before the end record. The compressors return the
 * bytes in the form the zip method expects, and Put16 and Put32 write the header fields. Sizes,
 * counts and offsets are cut to the classic field widths, with no zip64, so archives must stay
 * small.
 */
#pragma once

// Writes small zip archives byte by byte, so that tests can make entries the
// usual tools never make: any method, any name, any attributes.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ZipBuilder {

struct Entry {
    std::string name;
    std::string content;  // uncompressed
    uint16_t method = 8;  // 0 stored, 8 deflate, 12 bzip2, 14 LZMA, 95 XZ, other: stored bytes
    // A full st_mode with the file type: 0100644 is a regular file, while 0120777 makes a symbolic
    // link whose target is `content`.
    uint32_t unix_mode = 0100644;  // 0: made without Unix attributes
    // Hours are shifted left by 11, minutes by 5, and seconds are halved: 12 << 11 is 0x6000.
    uint16_t dos_time = 0x6000;    // 12:00:00
    // Years since 1980 are shifted left by 9 and the month by 5: 45 << 9 | 4 << 5 | 15 is 0x5a8f.
    uint16_t dos_date = 0x5a8f;    // 2025-04-15
    int64_t unix_mtime = -1;       // extended timestamp field when >= 0
    bool corrupt_crc = false;
};

inline std::string Deflate(const std::string& data) {
    z_stream stream{};
    // Negative window bits give a raw deflate stream; zip entries carry no zlib header or
    // checksum.
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // The bound covers the worst case, so a single deflate call with Z_FINISH can write
    // everything.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::string Bzip2(const std::string& data) {
    // The room bzip2 asks for is one percent more than the input plus 600 bytes: 1000 bytes of
    // input get 1610. The call then replaces `size` with the length it used.
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    std::string out(size, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                             static_cast<unsigned>(data.size()), 9, 0, 0);
    out.resize(size);
    return out;
}

inline std::string Xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t position = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                            reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            reinterpret_cast<uint8_t*>(out.data()), &position, out.size());
    out.resize(position);
    return out;
}

// The zip form of LZMA: version, properties size, properties, raw stream with
// an end marker (general purpose flag bit 1).
inline std::string Lzma(const std::string& data) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK) {
        return "";
    }
    std::string alone(data.size() + data.size() / 2 + 1024, '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
    stream.avail_in = data.size();
    stream.next_out = reinterpret_cast<uint8_t*>(alone.data());
    stream.avail_out = alone.size();
    const bool done = lzma_code(&stream, LZMA_FINISH) == LZMA_STREAM_END;
    alone.resize(stream.total_out);
    lzma_end(&stream);
    // The 13 bytes of header give way to 4 fixed bytes and the 5 property bytes, so a 100-byte
    // .lzma stream becomes 96 bytes. Failure gives an empty string.
    if (!done || alone.size() < 13) {
        return "";
    }
    // .lzma: 5 property bytes, 8 size bytes, stream.
    return std::string("\x09\x14\x05\x00", 4) + alone.substr(0, 5) + alone.substr(13);
}

// Low byte first, and higher bits are dropped: 0x12345 is written as 45 23.
inline void Put16(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

inline void Put32(std::string& out, uint32_t value) {
    Put16(out, value & 0xffff);
    Put16(out, value >> 16);
}

inline std::string Build(const std::vector<Entry>& entries) {
    std::string archive;
    std::string central;
    for (const Entry& entry : entries) {
        std::string data;
        uint16_t flags = 0;
        switch (entry.method) {
            case 8:
                data = Deflate(entry.content);
                break;
            case 12:
                data = Bzip2(entry.content);
                break;
            case 14:
                data = Lzma(entry.content);
                flags |= 2;
                break;
            case 95:
                data = Xz(entry.content);
                break;
            // The headers still carry the number asked for, so a reader meets a method it may not
            // know over plain bytes.
            default:
                data = entry.content;
                break;
        }
        // Zip checksums the uncompressed content, whatever the method.
        uint32_t crc =
            static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                                        static_cast<uInt>(entry.content.size())));
        // Flipping one bit guarantees a mismatch, and both headers carry the same wrong value.
        if (entry.corrupt_crc) {
            crc ^= 1;
        }
        std::string extra;
        // The field's length of 5 is one flag byte, which says that only the modification time
        // follows, and four bytes of time.
        if (entry.unix_mtime >= 0) {
            Put16(extra, 0x5455);
            Put16(extra, 5);
            extra.push_back('\x01');
            Put32(extra, static_cast<uint32_t>(entry.unix_mtime));
        }
        // Taken before the header is appended, so it points at the entry's signature; the first
        // entry has 0.
        const uint32_t offset = static_cast<uint32_t>(archive.size());
        // Versions are written times ten: 63 is 6.3, needed for LZMA, and 20 is 2.0.
        const uint16_t needed = entry.method == 14 ? 63 : 20;
        Put32(archive, 0x04034b50);
        Put16(archive, needed);
        Put16(archive, flags);
        Put16(archive, entry.method);
        Put16(archive, entry.dos_time);
        Put16(archive, entry.dos_date);
        Put32(archive, crc);
        Put32(archive, static_cast<uint32_t>(data.size()));
        Put32(archive, static_cast<uint32_t>(entry.content.size()));
        Put16(archive, static_cast<uint32_t>(entry.name.size()));
        Put16(archive, static_cast<uint32_t>(extra.size()));
        archive += entry.name + extra + data;

        Put32(central, 0x02014b50);
        // A high byte of 3 means made on Unix, which tells readers to look for the mode in the
        // upper half of the external attributes.
        Put16(central, entry.unix_mode != 0 ? (3 << 8) | 30 : 20);
        Put16(central, needed);
        Put16(central, flags);
        Put16(central, entry.method);
        Put16(central, entry.dos_time);
        Put16(central, entry.dos_date);
        Put32(central, crc);
        Put32(central, static_cast<uint32_t>(data.size()));
        Put32(central, static_cast<uint32_t>(entry.content.size()));
        Put16(central, static_cast<uint32_t>(entry.name.size()));
        Put16(central, static_cast<uint32_t>(extra.size()));
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        // 0100644 is 0x81a4, so the field becomes 0x81a40000.
        Put32(central, entry.unix_mode << 16);
        Put32(central, offset);
        central += entry.name + extra;
    }
    // Must be read before the directory is appended, as the end record needs the place where it
    // starts.
    const uint32_t central_offset = static_cast<uint32_t>(archive.size());
    archive += central;
    Put32(archive, 0x06054b50);
    Put16(archive, 0);
    Put16(archive, 0);
    // Entries on this disk and entries in all are equal, as the archive has one disk.
    Put16(archive, static_cast<uint32_t>(entries.size()));
    Put16(archive, static_cast<uint32_t>(entries.size()));
    Put32(archive, static_cast<uint32_t>(central.size()));
    Put32(archive, central_offset);
    Put16(archive, 0);
    return archive;
}

}  // namespace ZipBuilder
