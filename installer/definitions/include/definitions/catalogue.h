#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kestrin::StringLocalization {

// Marks an English text the catalogues translate where it is shown, not where it is written
// (events and logs keep the English).
constexpr const char* ForTranslation(const char* english) {
    return english;
}

// The form a gettext plural rule ("n != 1", "n%10==1 && n%100!=11 ? 0 : ...") gives for `n`.
// Throws std::invalid_argument for a rule that is not a C expression over n.
int64_t EvaluatePluralRule(const std::string& rule, uint64_t n);

// The catalogue to show for the user's languages, most wanted first as the desktop lists them
// ("pt_BR.UTF-8", "pt_BR", "pt", "C"): the first that names one of `available` exactly; else
// another country's catalogue of the first language that has one (pt_PT reads pt_BR), never
// across Chinese scripts; else English.
std::string ChooseLanguage(const std::vector<std::string>& wanted,
                           const std::vector<std::string>& available);

// One language's texts, keyed by their English (gettext's msgid), with its plural rule and
// writing direction. English when nothing is loaded. Immutable once loaded: any thread reads it.
struct Catalogue {
    std::string language = "en";
    // "ltr" or "rtl".
    std::string direction = "ltr";
    int64_t plural_count = 2;
    std::string plural_rule = "n != 1";
    // msgid -> msgstr, or its plural forms in the rule's order.
    std::map<std::string, std::vector<std::string>> messages;

    // The translation of `english`, or `english` itself.
    std::string Text(const std::string& english) const;
    // The form of `one`/`other` (English singular and plural) for the number `n`.
    std::string Plural(const std::string& one, const std::string& other, uint64_t n) const;
    // The BCP 47 tag: "pt-BR" for "pt_BR".
    std::string Tag() const;
    // What the page reads: {"language", "tag", "dir", "pluralCount", "pluralRule", "messages"}.
    nlohmann::json ToPage() const;
};

// `text` with each "{name}" replaced by its value.
std::string FormatText(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& values);

// The columns `text` takes on a terminal: two for East Asian wide letters, none for combining
// marks.
size_t DisplayWidth(const std::string& text);

}  // namespace Kestrin::StringLocalization
