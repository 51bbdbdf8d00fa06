/*
 * Checks generated identifiers and SHA-256 digests. The buffer hash is pinned to known digests
 * first and shown not to depend on the chunk size; it then supplies the expected value for the
 * file mapping hash. That second function is run over a real mapped file and over memory that is
 * not one, where the contents must also survive the hashing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/filesystem.h"
#include "foundation/guid.h"
#include "foundation/hashing.h"
#include "foundation/strings.h"
#include "test_support/files.h"

namespace {

using namespace Kestrin::Utilities;

TEST(GenerateGuidStringTest, IsRandomVersionFourInLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string guid = Guid::GenerateGuidString();
        ASSERT_EQ(guid.size(), 36u) << guid;
        for (size_t position = 0; position < guid.size(); ++position) {
            // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12.
            if (position == 8 || position == 13 || position == 18 || position == 23) {
                EXPECT_EQ(guid[position], '-') << guid;
            } else {
                EXPECT_NE(std::string("0123456789abcdef").find(guid[position]), std::string::npos)
                    << guid;
            }
        }
        // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 1
        // and 0, so only 8, 9, a or b can stand there.
        EXPECT_EQ(guid[14], '4') << guid;
        EXPECT_NE(std::string("89ab").find(guid[19]), std::string::npos) << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

std::string Sha256Hex(const std::string& text, size_t chunk_size) {
    return String::ToHex(Hashing::SHA256HashBuffer(text.data(), text.size(), chunk_size));
}

TEST(SHA256HashBufferTest, KnownDigests) {
    // A chunk size of 0 is accepted here only because there is nothing to split; with data it
    // throws, as a later test shows.
    EXPECT_EQ(Sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc", 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SHA256HashBufferTest, ChunkSizeDoesNotChangeTheDigest) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        // 7 shares no factor with 256, so the bytes run through all 256 values, zero and those
        // above 127 included.
        text.push_back(static_cast<char>(i * 7));
    }
    const std::string whole = Sha256Hex(text, text.size());
    EXPECT_EQ(whole.size(), 64u);
    // SHA-256 works on blocks of 64 bytes: 1 and 3 split blocks, 64 matches them, 999 leaves a
    // last chunk of one byte and 5000 exceeds the data.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}, size_t{999}, size_t{5000}}) {
        EXPECT_EQ(Sha256Hex(text, chunk), whole) << chunk;
    }
}

TEST(SHA256HashBufferTest, RejectsZeroChunkForData) {
    EXPECT_THROW(Sha256Hex("a", 0), std::invalid_argument);
}

// Several read-ahead blocks and a ragged end; hashing drops the pages already
// hashed, so a second pass reads them in again.
TEST(SHA256HashFileMappingTest, DigestOfAMappedFile) {
    std::string bytes((17 << 20) + 12345, '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(6);
    for (char& byte : bytes) byte = static_cast<char>(random());
    const std::string expected = Sha256Hex(bytes, bytes.size());
    const auto path = std::filesystem::temp_directory_path() /
                      ("sha256_mapping_" + std::to_string(getpid()) + ".bin");
    Kestrin::Testing::WriteFile(path, bytes);
    const auto mapping =
        File::MMapFile(File::GetSharedFileDescriptor(path, O_RDONLY), File::kMapProtectionRead,
                       File::kMapShared, File::kMapAdviceSequential, 0);
    // The name can go right away: the mapping keeps the contents alive, and a failing check below
    // leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(mapping);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(String::ToHex(Hashing::SHA256HashFileMapping(mapping.get(), bytes.size())),
                  expected);
    }
    EXPECT_EQ(String::ToHex(Hashing::SHA256HashFileMapping(nullptr, 0)), Sha256Hex("", 0));
}

// Memory that is no read-only file mapping is hashed and never released:
// dropping its pages would lose the data.
TEST(SHA256HashFileMappingTest, OtherMemoryIsLeftIntact) {
    std::string heap(3 << 20, '\0');
    // The first term alone repeats every 256 bytes and would make all pages of 4096 bytes alike.
    // The second makes neighbouring pages differ.
    for (size_t i = 0; i < heap.size(); ++i) heap[i] = static_cast<char>(i * 31 + i / 4096);
    const std::string expected = Sha256Hex(heap, heap.size());
    const std::string copy = heap;
    EXPECT_EQ(String::ToHex(Hashing::SHA256HashFileMapping(heap.data(), heap.size())), expected);
    EXPECT_EQ(heap, copy);

    void* anonymous =
        mmap(nullptr, heap.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anonymous, MAP_FAILED);
    std::memcpy(anonymous, heap.data(), heap.size());
    // Now the memory is read-only like the file mapping above, but no file stands behind it to
    // read dropped pages from again.
    mprotect(anonymous, heap.size(), PROT_READ);
    EXPECT_EQ(String::ToHex(
                  Hashing::SHA256HashFileMapping(static_cast<const char*>(anonymous), heap.size())),
              expected);
    EXPECT_EQ(std::memcmp(anonymous, heap.data(), heap.size()), 0);
    munmap(anonymous, heap.size());
}

}  // namespace
