#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/guid.h"
#include "foundation/hashing.h"
#include "foundation/strings.h"

namespace {

using namespace Kestrin::Utilities;

TEST(GenerateGuidStringTest, IsRandomVersionFourInLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string guid = Guid::GenerateGuidString();
        ASSERT_EQ(guid.size(), 36u) << guid;
        for (size_t position = 0; position < guid.size(); ++position) {
            if (position == 8 || position == 13 || position == 18 || position == 23) {
                EXPECT_EQ(guid[position], '-') << guid;
            } else {
                EXPECT_NE(std::string("0123456789abcdef").find(guid[position]), std::string::npos)
                    << guid;
            }
        }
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
    EXPECT_EQ(Sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc", 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SHA256HashBufferTest, ChunkSizeDoesNotChangeTheDigest) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text.push_back(static_cast<char>(i * 7));
    }
    const std::string whole = Sha256Hex(text, text.size());
    EXPECT_EQ(whole.size(), 64u);
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}, size_t{999}, size_t{5000}}) {
        EXPECT_EQ(Sha256Hex(text, chunk), whole) << chunk;
    }
}

TEST(SHA256HashBufferTest, RejectsZeroChunkForData) {
    EXPECT_THROW(Sha256Hex("a", 0), std::invalid_argument);
}

}  // namespace
