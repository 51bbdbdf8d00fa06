/*
 * Pins down the catalogue functions with literal inputs and results: plural rules, text lookup
 * with its English fallback, placeholder replacement and terminal width. No database or file is
 * involved; catalogues are filled in by hand.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "definitions/catalogue.h"

namespace Kestrin::StringLocalization {
namespace {

// 21 ends in 1 and is not 11, so form 0. 12 ends in 2, but 12 is neither below 10 nor at least 20,
// so it falls through to form 2.
constexpr const char* kRussian =
    "(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2)";
// The last two digits decide from 3 upwards: 103 gives 3 and so form 3, while 100 gives 0 and
// reaches the final 5.
constexpr const char* kArabic =
    "(n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5)";

TEST(PluralRule, GivesEachLanguagesForms) {
    struct Case {
        const char* rule;
        std::vector<std::pair<uint64_t, int64_t>> forms;
    } cases[] = {
        {"n != 1", {{0, 1}, {1, 0}, {2, 1}, {101, 1}}},
        {"(n > 1)", {{0, 0}, {1, 0}, {2, 1}}},
        {"0", {{0, 0}, {1, 0}, {1000000, 0}}},
        {kRussian, {{1, 0}, {21, 0}, {11, 2}, {2, 1}, {24, 1}, {12, 2}, {5, 2}, {111, 2}, {0, 2}}},
        {kArabic, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {10, 3}, {11, 4}, {99, 4}, {100, 5}, {103, 3}}},
        {"!(n == 1) && n <= 4", {{1, 0}, {4, 1}, {5, 0}}},
    };
    // A rule without "?:" gives its truth value as the form: "n != 1" is 0 for 1 and 1 for 2.
    for (const auto& test : cases) {
        for (const auto& [n, form] : test.forms) {
            EXPECT_EQ(EvaluatePluralRule(test.rule, n), form) << test.rule << " n=" << n;
        }
    }
    // Missing operands, a missing ':' branch, an open parenthesis, a zero divisor, an unknown
    // variable and trailing text must all throw.
    for (const char* broken : {"", "n ==", "n ? 1", "(n", "n % 0", "m != 1", "n != 1; x"}) {
        EXPECT_THROW(EvaluatePluralRule(broken, 1), std::invalid_argument) << broken;
    }
}

TEST(Catalogue, FallsBackToTheEnglishAsWritten) {
    Catalogue words;
    words.plural_count = 3;
    words.plural_rule = kRussian;
    words.messages = {{"Close", {"Закрыть"}},
                      {"{n} file", {"{n} файл", "{n} файла", "{n} файлов"}},
                      {"Empty", {""}}};
    EXPECT_EQ(words.Text("Close"), "Закрыть");
    EXPECT_EQ(words.Text("Open"), "Open");
    // An empty translation counts as missing.
    EXPECT_EQ(words.Text("Empty"), "Empty");
    // 22 ends in 2 and is at least 20, so the rule picks form 1.
    EXPECT_EQ(words.Plural("{n} file", "{n} files", 22), "{n} файла");
    // Without an entry the catalogue's own rule is not used: the English singular serves 1, the
    // plural other counts.
    EXPECT_EQ(words.Plural("{n} folder", "{n} folders", 22), "{n} folders");
    EXPECT_EQ(words.Plural("{n} folder", "{n} folders", 1), "{n} folder");
    EXPECT_EQ(Catalogue().Plural("{n} file", "{n} files", 0), "{n} files");
}

TEST(FormatText, ReplacesNamedValuesOnly) {
    // Inserted values are not scanned again, so the "{n}" that comes from total stays.
    EXPECT_EQ(FormatText("{n} of {total} ({n})", {{"n", "3"}, {"total", "{n}"}}), "3 of {n} (3)");
    EXPECT_EQ(FormatText("{unknown} {", {{"n", "3"}}), "{unknown} {");
}

TEST(DisplayWidth, CountsTheColumnsATerminalGives) {
    EXPECT_EQ(DisplayWidth("Installing"), 10u);
    EXPECT_EQ(DisplayWidth("Установка"), 9u);
    // Six characters of two columns each; below, three wide syllables and a space make 7, and a
    // combining accent adds nothing.
    EXPECT_EQ(DisplayWidth("インストール"), 12u);
    EXPECT_EQ(DisplayWidth("설치 중"), 7u);
    EXPECT_EQ(DisplayWidth("e\xCC\x81"), 1u);
}

}  // namespace
}  // namespace Kestrin::StringLocalization
