/*
 * Checks the string, URL and Base64 helpers, mostly with tables of inputs and expected results.
 * The cases concentrate on edges: empty input, separators at the ends, bytes above 0x7f and
 * malformed text. No state is shared, so the tests can run in any order.
 */
#include "foundation/strings.h"

#include <gtest/gtest.h>

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <string>
#include <vector>

namespace {

using namespace Kestrin::Utilities;

std::vector<char> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(FindAndReplaceTest, ReplacesEveryOccurrenceOnce) {
    struct Case {
        std::string source, search, replacement, expected;
    };
    const std::vector<Case> cases = {
        {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not searched again
        {"it's", "'", "''", "it''s"},
        {"abc", "", "x", "abc"},  // empty search leaves the source
        {"abab", "ab", "", ""},
        {"xaaay", "aa", "b", "xbay"},  // non-overlapping, left to right
        {"", "a", "b", ""},
        {"no match", "z", "y", "no match"},
    };
    // The scan resumes after the matched text: in "xaaay" the first two a's become b and the
    // single a that remains does not match, giving "xbay".
    for (const auto& c : cases) {
        EXPECT_EQ(String::FindAndReplace(c.source, c.search, c.replacement), c.expected)
            << c.source << " / " << c.search;
    }
}

TEST(ToHexTest, TwoLowerCaseDigitsPerByte) {
    // Bytes from 0x80 up are negative where char is signed, and still have to give exactly two
    // digits.
    EXPECT_EQ(String::ToHex({'\x00', '\x7f', '\x80', '\xff'}), "007f80ff");
    EXPECT_EQ(String::ToHex({}), "");
    EXPECT_EQ(String::ToHex(Bytes("\x0a\xab")), "0aab");
}

TEST(SplitTest, KeepsEmptyPieces) {
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(String::Split("a,,b,", ","), (Pieces{"a", "", "b", ""}));
    // The number of pieces is one more than the number of separators, so empty text gives one
    // empty piece and not an empty list.
    EXPECT_EQ(String::Split("", ","), (Pieces{""}));
    // Each character of the second argument separates on its own; the sequence " ," does not occur
    // in this text.
    EXPECT_EQ(String::Split("a b", " ,"), (Pieces{"a", "b"}));
    EXPECT_EQ(String::Split(",a", ","), (Pieces{"", "a"}));
    EXPECT_EQ(String::Split("abc", ","), (Pieces{"abc"}));
}

TEST(ConcatTest, JoinsWithSeparator) {
    EXPECT_EQ(String::Concat("/", std::string("a"), std::string("b")), "a/b");
    EXPECT_EQ(String::Concat("/", "/Library/Application Support/tovi", "Tovi.app"),
              "/Library/Application Support/tovi/Tovi.app");
    EXPECT_EQ(String::Concat("/", std::string("")), "/");  // not longer than the separator
    EXPECT_EQ(String::Concat("", "a", "b"), "ab");
    // A separator already at the end of a piece is not merged with the inserted one.
    EXPECT_EQ(String::Concat("/", "a/", "b"), "a//b");
    EXPECT_EQ(String::Concat(", ", "x", 1, 2), "x, 1, 2");
    EXPECT_EQ(String::Concat("/"), "");
}

enum class Kind { kFirst = 3, kSecond = -2 };

TEST(ToStringTest, WritesDecimal) {
    EXPECT_EQ(String::ToString(42), "42");
    EXPECT_EQ(String::ToString(-7), "-7");
    // The largest unsigned 64-bit value, which would come out as -1 if it passed through a signed
    // type.
    EXPECT_EQ(String::ToString(18446744073709551615ULL), "18446744073709551615");
    EXPECT_EQ(String::ToString(Kind::kFirst), "3");
    EXPECT_EQ(String::ToString(Kind::kSecond), "-2");
}

TEST(UrlEncodeTest, EscapesOutsideTheFixedSet) {
    // Escaping works byte by byte with upper-case digits, so a two-byte UTF-8 character gives two
    // escapes. A percent sign is kept, so text that is already escaped is not escaped twice. The
    // case with a zero byte passes its length because the literal would otherwise end there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a b/\xc3\xbc", "a%20b/%C3%BC"},
        {"100%", "100%"},
        {"%&,-./:=?_|~", "%&,-./:=?_|~"},
        {"AZaz09", "AZaz09"},
        {"+#@!\"", "%2B%23%40%21%22"},
        {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Url::UrlEncode(text), expected) << text;
    }
}

TEST(Base64DecodeStringTest, PadsAndTrimsByEqualsSigns) {
    // Missing padding is filled up to a multiple of four, then one byte is removed for each equals
    // sign. "QUI" becomes "QUI=", decodes to 41 42 00 and loses the last byte. "QU=D" decodes to
    // 41 40 03 and also loses its last byte, which leaves "A@". "====" has more signs than bytes
    // and gives an empty result.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"QUJD", "ABC"},
        {"QUI", "AB"},
        {"QQ==", "A"},
        {"QQ", "A"},
        {"", ""},
        {"====", ""},
        {"SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
        {"+/+/", "\xfb\xff\xbf"},
        // An "=" inside decodes as zero bits and still removes one byte.
        {"QU=D", "A@"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Encoding::Base64DecodeString(text), Bytes(expected)) << text;
    }
}

TEST(Base64DecodeStringTest, RejectsCharactersOutsideTheAlphabet) {
    // The minus sign belongs to the URL-safe Base64 variant, which is not accepted here.
    for (const std::string text : {"QU!D", "QUJ\xc3", "QU-D"}) {
        EXPECT_THROW(Encoding::Base64DecodeString(text),
                     boost::archive::iterators::dataflow_exception)
            << text;
    }
}

TEST(ConvertStdStringToCFUrlTest, AcceptsOnlyWellFormedAsciiUrls) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://api.tovi.example/v1/update?x=1", true},
        {"http://127.0.0.1:8443/event", true},
        {"file:///tmp/a", true},
        {"https://host/a b", false},      // space
        {"https://h\xc3\xb6st/", false},  // outside ASCII
        {"", false},
        {"not a url", false},
        {"https://[::1/", false},
    };
    for (const auto& [text, valid] : cases) {
        const auto url = String::ConvertStdStringToCFUrl(text);
        EXPECT_EQ(url.has_value(), valid) << text;
        if (url) {
            // An accepted URL comes back exactly as it was given, without normalization.
            EXPECT_EQ(*url, text);
        }
    }
}

}  // namespace
