/*
 * Looks up translated texts, picks their plural form and chooses which language to show, falling
 * back to English. Plural finds the forms by the singular text and has EvaluatePluralRule parse
 * and evaluate the rule afresh for the given count. PluralExpression is a recursive-descent parser
 * whose methods, from Conditional down to Unary, each handle one level of precedence and share the
 * position at_. FormatText and DisplayWidth work on finished text and keep no state.
 */
#include "definitions/catalogue.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace Kestrin::StringLocalization {

namespace {

constexpr const char* kEnglish = "en";
// The direction a catalogue declares by translating this, as GTK's catalogues do.
// TRANSLATORS: "default:RTL" for a language written from right to left, else "default:LTR".
constexpr const char* kDirectionMessage = ForTranslation("default:LTR");

// A C expression over n with the operators gettext's plural rules use, evaluated as it is read.
class PluralExpression {
  public:
    PluralExpression(const std::string& text, uint64_t n) : text_(text), n_(n) {}

    // Anything left after the expression makes the rule invalid. With n = 23, "n==1 ? 0 : n%10>=2
    // && n%10<=4 ? 1 : 2" fails n==1, then finds 23 % 10 = 3 between 2 and 4 and gives form 1.
    int64_t Evaluate() {
        const int64_t value = Conditional();
        Skip();
        if (at_ != text_.size()) Fail();
        return value;
    }

  private:
    [[noreturn]] void Fail() const { throw std::invalid_argument("not a plural rule: " + text_); }
    void Skip() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    // Moves past the token only on a match; a miss skips just white space, so callers can try one
    // operator after another at the same place.
    bool Take(const char* token) {
        Skip();
        const std::string wanted(token);
        if (text_.compare(at_, wanted.size(), wanted) != 0) return false;
        // "<" is not "<=", "!" is not "!=".
        if (wanted.size() == 1 && at_ + 1 < text_.size() && text_[at_ + 1] == '=' &&
            (wanted == "<" || wanted == ">" || wanted == "!" || wanted == "=")) {
            return false;
        }
        at_ += wanted.size();
        return true;
    }
    int64_t Conditional() {
        const int64_t condition = Or();
        if (!Take("?")) return condition;
        // Both arms are parsed whichever is chosen, since at_ has to pass over them. Recursing for
        // the second arm makes chained conditions group to the right, as in C.
        const int64_t yes = Conditional();
        if (!Take(":")) Fail();
        const int64_t no = Conditional();
        return condition ? yes : no;
    }
    int64_t Or() {
        int64_t value = And();
        while (Take("||")) {
            // Read into its own variable first: in value || And() a true left side would skip the
            // call and leave the right operand unread.
            const int64_t right = And();
            value = value || right;
        }
        return value;
    }
    int64_t And() {
        int64_t value = Equality();
        while (Take("&&")) {
            const int64_t right = Equality();
            value = value && right;
        }
        return value;
    }
    int64_t Equality() {
        int64_t value = Relation();
        while (true) {
            if (Take("==")) {
                value = value == Relation();
            } else if (Take("!=")) {
                value = value != Relation();
            } else {
                return value;
            }
        }
    }
    // Comparisons group from the left and yield 1 or 0, so 3 > 2 > 1 compares 1 > 1 and gives 0.
    int64_t Relation() {
        int64_t value = Sum();
        while (true) {
            if (Take("<=")) {
                value = value <= Sum();
            } else if (Take(">=")) {
                value = value >= Sum();
            } else if (Take("<")) {
                value = value < Sum();
            } else if (Take(">")) {
                value = value > Sum();
            } else {
                return value;
            }
        }
    }
    int64_t Sum() {
        int64_t value = Product();
        while (true) {
            if (Take("+")) {
                value += Product();
            } else if (Take("-")) {
                value -= Product();
            } else {
                return value;
            }
        }
    }
    int64_t Product() {
        int64_t value = Unary();
        while (true) {
            if (Take("*")) {
                value *= Unary();
            } else if (Take("/") || Take("%")) {
                // Take leaves at_ just past the operator, so the character before it tells which
                // of the two matched.
                const bool divide = text_[at_ - 1] == '/';
                const int64_t right = Unary();
                // A zero divisor is reported as an invalid rule; dividing by it would be undefined
                // behaviour.
                if (right == 0) Fail();
                value = divide ? value / right : value % right;
            } else {
                return value;
            }
        }
    }
    int64_t Unary() {
        if (Take("!")) return !Unary();
        if (Take("(")) {
            const int64_t value = Conditional();
            if (!Take(")")) Fail();
            return value;
        }
        Skip();
        if (at_ < text_.size() && text_[at_] == 'n') {
            ++at_;
            // The count is cut to its last nine digits, so 1000000005 is read as 5 and stays in
            // the range that literals are held to below.
            return static_cast<int64_t>(n_ % 1000000000ULL);
        }
        if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_]))) Fail();
        int64_t value = 0;
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
            value = value * 10 + (text_[at_++] - '0');
            // Checked after each digit, so a long literal is refused well before value could
            // overflow.
            if (value > 1000000000) Fail();
        }
        return value;
    }

    // A reference, so the rule's string has to outlive this object; EvaluatePluralRule uses it up
    // within one statement.
    const std::string& text_;
    uint64_t n_;
    size_t at_ = 0;
};

std::string LanguageOf(const std::string& code) {
    return code.substr(0, code.find_first_of("_-"));
}

// "pt_BR.UTF-8@euro" -> "pt_BR".
std::string WithoutCodeset(const std::string& name) {
    return name.substr(0, name.find_first_of(".@"));
}

bool IsTraditionalChinese(const std::string& name) {
    return name == "zh_TW" || name == "zh_HK" || name == "zh_MO" ||
           name.find("Hant") != std::string::npos;
}

// The code point at `at`, moving past it; U+FFFD for a broken sequence.
uint32_t NextCodePoint(const std::string& text, size_t& at) {
    // The lead byte tells how many bytes follow, and each of those adds six bits: C3 A9 gives 3,
    // then 3 * 64 + 41 = 233, which is U+00E9. The caller must make sure that at is below
    // text.size().
    const auto byte = static_cast<unsigned char>(text[at++]);
    int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
    uint32_t code = extra == 3   ? byte & 0x07
                    : extra == 2 ? byte & 0x0F
                    : extra      ? byte & 0x1F
                                 : byte;
    if (byte >= 0x80 && extra == 0) return 0xFFFD;
    while (extra-- > 0) {
        // The byte that breaks the sequence is not consumed, so it starts the next code point: E2
        // 82 41 gives U+FFFD and then 'A'.
        if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        code = (code << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
    }
    return code;
}

}  // namespace

int64_t EvaluatePluralRule(const std::string& rule, uint64_t n) {
    return PluralExpression(rule, n).Evaluate();
}

std::string ChooseLanguage(const std::vector<std::string>& wanted,
                           const std::vector<std::string>& available) {
    std::vector<std::string> names;
    for (const auto& name : wanted) {
        const std::string plain = WithoutCodeset(name);
        // The desktop ends every list with "C": English, unless a catalogue fits first.
        if (!plain.empty() && plain != "C" && plain != "POSIX") names.push_back(plain);
    }
    // Exact names go first across the whole list, so {pt_BR, de} with catalogues {pt, de} gives
    // de, although pt_BR is listed first and shares its language with pt.
    for (const auto& name : names) {
        for (const auto& language : available) {
            if (name == language) return language;
        }
    }
    std::vector<std::string> blocked;
    for (const auto& name : names) {
        // "zh_TW" comes with its shorter form "zh": neither reads Simplified Chinese.
        if (IsTraditionalChinese(name)) blocked.push_back(LanguageOf(name));
        // Only names from the Traditional one onwards are held back: a zh_CN listed before zh_TW
        // can still match by language here.
        if (std::find(blocked.begin(), blocked.end(), LanguageOf(name)) != blocked.end()) continue;
        for (const auto& language : available) {
            if (LanguageOf(name) == LanguageOf(language)) return language;
        }
    }
    return kEnglish;
}

std::string Catalogue::Text(const std::string& english) const {
    const auto found = messages.find(english);
    if (found == messages.end() || found->second.empty() || found->second[0].empty()) {
        return english;
    }
    return found->second[0];
}

std::string Catalogue::Plural(const std::string& one, const std::string& other, uint64_t n) const {
    const auto found = messages.find(one);
    if (found != messages.end()) {
        try {
            const int64_t form = EvaluatePluralRule(plural_rule, n);
            // The rule may give a number for which this text has no form, so it is checked before
            // indexing.
            if (form >= 0 && static_cast<size_t>(form) < found->second.size() &&
                !found->second[form].empty()) {
                return found->second[form];
            }
        } catch (const std::invalid_argument&) {
            // A broken rule shows English, as a missing text does.
        }
    }
    return n == 1 ? one : other;
}

std::string Catalogue::Tag() const {
    std::string tag = language;
    for (auto& c : tag) {
        if (c == '_') c = '-';
    }
    return tag;
}

nlohmann::json Catalogue::ToPage() const {
    nlohmann::json texts = nlohmann::json::object();
    for (const auto& [id, forms] : messages) {
        if (id != kDirectionMessage) texts[id] = forms;
    }
    return {{"language", language},      {"tag", Tag()},
            {"dir", direction},          {"pluralCount", plural_count},
            {"pluralRule", plural_rule}, {"messages", texts}};
}

// Replaces each {name} found in values and leaves unknown ones as they are: with count = 3,
// "{count} of {total}" becomes "3 of {total}". Inserted values are not searched again, so braces
// in them stay literal; of repeated keys the first wins.
std::string FormatText(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& values) {
    std::string result;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('{', at);
        const size_t close = open == std::string::npos ? open : text.find('}', open);
        if (close == std::string::npos) break;
        result.append(text, at, open - at);
        const std::string name = text.substr(open + 1, close - open - 1);
        bool replaced = false;
        for (const auto& [key, value] : values) {
            if (key == name) {
                result += value;
                replaced = true;
                break;
            }
        }
        if (!replaced) result.append(text, open, close - open + 1);
        at = close + 1;
    }
    result.append(text, at, std::string::npos);
    return result;
}

// Counts columns, not bytes: two for wide East Asian characters, none for the combining marks and
// direction controls listed, one otherwise. U+65E5 U+672C gives 4, and e followed by U+0301 gives
// 1.
size_t DisplayWidth(const std::string& text) {
    size_t width = 0;
    size_t at = 0;
    while (at < text.size()) {
        const uint32_t c = NextCodePoint(text, at);
        if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) ||
            (c >= 0x202A && c <= 0x202E) || (c >= 0x0610 && c <= 0x061A) ||
            (c >= 0x064B && c <= 0x065F) || (c >= 0x0591 && c <= 0x05C7)) {
            continue;
        }
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6);
        width += wide ? 2 : 1;
    }
    return width;
}

}  // namespace Kestrin::StringLocalization
