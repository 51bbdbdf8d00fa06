/*
 * Reads a compiled gettext catalogue into a Catalogue, checking it on the way, and stores a
 * catalogue in an SQLite database. CompiledFile loads the whole file and hands out entries by
 * index, with the reads going through the bounds checks in Word and Entry. ReadCompiledCatalogue
 * takes the plural rule from the entry whose original is empty and the other entries as messages.
 * Failures are thrown, so a half-read catalogue is not returned.
 */
#include "catalogue_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Kestrin::StringLocalization {

namespace {

constexpr uint32_t kMagic = 0x950412de;
constexpr uint32_t kSwappedMagic = 0xde120495;

class CompiledFile {
  public:
    CompiledFile(const std::string& path) : path_(path) {
        std::ifstream file(path, std::ios::binary);
        if (!file) Fail("cannot be read");
        bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        const uint32_t magic = Word(0);
        if (magic != kMagic && magic != kSwappedMagic) Fail("is not a compiled catalogue");
        // Set last: the magic itself is read unswapped, and later calls of Word depend on this to
        // reverse the bytes of a file written in the other byte order.
        swapped_ = magic == kSwappedMagic;
    }

    uint32_t Count() const { return Word(8); }
    // The original (i) and its translation (o), NUL-separated parts kept.
    std::string Original(uint32_t index) const { return Entry(Word(12), index); }
    std::string Translation(uint32_t index) const { return Entry(Word(16), index); }

    [[noreturn]] void Fail(const std::string& why) const {
        throw std::runtime_error(path_ + " " + why);
    }

  private:
    uint32_t Word(size_t at) const {
        if (at + 4 > bytes_.size()) Fail("is truncated");
        uint32_t value;
        std::memcpy(&value, bytes_.data() + at, 4);
        return swapped_ ? __builtin_bswap32(value) : value;
    }
    // Both tables hold pairs of 32-bit words, length then offset, so entry 2 of a table at 28 has
    // its length at 28 + 2 * 8 = 44 and its offset at 48.
    std::string Entry(uint32_t table, uint32_t index) const {
        const size_t at = static_cast<size_t>(table) + static_cast<size_t>(index) * 8;
        const uint32_t length = Word(at);
        const uint32_t offset = Word(at + 4);
        // Added as size_t, so that on a 64-bit build a large offset and length cannot wrap round
        // to a small sum.
        if (static_cast<size_t>(offset) + length > bytes_.size()) Fail("is truncated");
        return bytes_.substr(offset, length);
    }

    std::string path_;
    std::string bytes_;
    bool swapped_ = false;
};

// Returns at least one part, an empty one for empty text, so callers may take the first without a
// check.
std::vector<std::string> SplitOnNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        const size_t end = text.find('\0', at);
        parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return parts;
        at = end + 1;
    }
}

// "nplurals=3; plural=(n==1 ? 0 : ...);" from the header's Plural-Forms line.
void ReadPluralForms(const std::string& header, Catalogue& catalogue, const CompiledFile& file) {
    const auto line = header.find("Plural-Forms:");
    if (line == std::string::npos) file.Fail("has no Plural-Forms");
    const std::string forms = header.substr(line, header.find('\n', line) - line);
    const auto count = forms.find("nplurals=");
    const auto rule = forms.find("plural=", count == std::string::npos ? 0 : count + 9);
    if (count == std::string::npos || rule == std::string::npos) file.Fail("has no plural rule");
    // stoll stops at the first character after the digits, so "3; plural=..." gives 3.
    catalogue.plural_count = std::stoll(forms.substr(count + 9));
    std::string expression = forms.substr(rule + 7);
    const auto end = expression.rfind(';');
    if (end != std::string::npos) expression.resize(end);
    catalogue.plural_rule = expression;
    if (catalogue.plural_count < 1) file.Fail("has no plural forms");
    // Tries the rule on many counts now, so a bad one is refused on reading. With nplurals=2,
    // "n==1 ? 0 : n<5 ? 1 : 2" passes for 0 to 4 and fails at 5 with form 2.
    for (uint64_t n = 0; n <= 10000; ++n) {
        int64_t form = -1;
        try {
            form = EvaluatePluralRule(expression, n);
        } catch (const std::invalid_argument& error) {
            file.Fail(error.what());
        }
        if (form < 0 || form >= catalogue.plural_count) {
            file.Fail("gives form " + std::to_string(form) + " for " + std::to_string(n));
        }
    }
}

}  // namespace

Catalogue ReadCompiledCatalogue(const std::string& path, const std::string& language) {
    const CompiledFile file(path);
    Catalogue catalogue;
    catalogue.language = language;
    bool has_header = false;
    for (uint32_t index = 0; index < file.Count(); ++index) {
        const std::string original = file.Original(index);
        const std::string translation = file.Translation(index);
        if (original.empty()) {
            ReadPluralForms(translation, catalogue, file);
            has_header = true;
            continue;
        }
        // msgctxt "\x04" msgid "\0" msgid_plural: keyed by the singular as written.
        const std::string id = SplitOnNul(original)[0];
        auto forms = SplitOnNul(translation);
        // Only an original with a plural part needs nplurals forms, and that number is known once
        // the header has been read. gettext sorts the originals, which puts the empty one first.
        if (original.find('\0') != std::string::npos &&
            static_cast<int64_t>(forms.size()) != catalogue.plural_count && has_header) {
            file.Fail("gives " + std::to_string(forms.size()) + " forms for \"" + id + "\"");
        }
        catalogue.messages[id] = std::move(forms);
    }
    if (!has_header) file.Fail("has no header");
    // Text returns its argument when there is no translation, so a catalogue without this message
    // is left to right.
    catalogue.direction = catalogue.Text("default:LTR") == "default:RTL" ? "rtl" : "ltr";
    return catalogue;
}

void WriteCatalogue(SQL::SQLiteDB& store, const Catalogue& catalogue) {
    SQL::SQLiteTransaction transaction(store);
    SQL::ExecuteStatement(store,
                          "CREATE TABLE IF NOT EXISTS Languages(language text PRIMARY KEY, "
                          "direction text, plural_count integer, plural_rule text)");
    SQL::ExecuteStatement(store,
                          "CREATE TABLE IF NOT EXISTS Messages(language text, id text, "
                          "form integer, value text, PRIMARY KEY(language, id, form))");
    // A plain INSERT into a table keyed by language: adding a language that is already there
    // breaks the primary key.
    SQL::ExecuteStatement(
        store, "INSERT INTO Languages VALUES(?, ?, ?, ?)",
        {catalogue.language, catalogue.direction, catalogue.plural_count, catalogue.plural_rule});
    for (const auto& [id, forms] : catalogue.messages) {
        // One row per form, numbered from 0 as the plural rule numbers them.
        for (size_t form = 0; form < forms.size(); ++form) {
            store.ExecuteCached("INSERT INTO Messages VALUES(?, ?, ?, ?)",
                                {catalogue.language, id, static_cast<int64_t>(form), forms[form]});
        }
    }
    transaction.Commit();
}

}  // namespace Kestrin::StringLocalization
