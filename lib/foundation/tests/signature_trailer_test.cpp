/*
 * Checks that a footer made for a signature size parses back into that size and the content size,
 * given the total size, and that sizes or bytes that do not fit are refused.
 */
#include "foundation/signature_trailer.h"

#include <gtest/gtest.h>

using namespace Kestrin::Utilities::File;

namespace {

TEST(SignatureTrailerTest, FooterRoundTripAndBounds) {
    const auto footer = MakeSignatureFooter(300);
    ASSERT_EQ(footer.size(), kSignatureFooterSize);
    const auto trailer = ParseSignatureFooter(1000, footer.data(), footer.size());
    ASSERT_TRUE(trailer);
    EXPECT_EQ(trailer->signature_size, 300u);
    EXPECT_EQ(trailer->content_size, 1000u - 300u - kSignatureFooterSize);
    // Content may be empty, the signature may not run past the start.
    EXPECT_TRUE(ParseSignatureFooter(300 + kSignatureFooterSize, footer.data(), footer.size()));
    // One byte less than signature and footer need together, which would make the content size -1.
    EXPECT_FALSE(ParseSignatureFooter(299 + kSignatureFooterSize, footer.data(), footer.size()));
    EXPECT_FALSE(ParseSignatureFooter(5, footer.data(), 5));
    EXPECT_FALSE(ParseSignatureFooter(1000, footer.data(), footer.size() - 1));
    EXPECT_FALSE(ParseSignatureFooter(1000, nullptr, 0));

    auto bad_magic = footer;
    // A single flipped bit in the last byte is enough for a refusal.
    bad_magic.back() ^= 1;
    EXPECT_FALSE(ParseSignatureFooter(1000, bad_magic.data(), bad_magic.size()));

    EXPECT_THROW(MakeSignatureFooter(0), std::length_error);
    EXPECT_THROW(MakeSignatureFooter(kMaxSignatureSize + 1), std::length_error);
    // The limit itself is accepted. The total of 2^40 bytes below leaves ample room for it.
    const auto largest = MakeSignatureFooter(kMaxSignatureSize);
    EXPECT_TRUE(ParseSignatureFooter(1ull << 40, largest.data(), largest.size()));
}

}  // namespace
