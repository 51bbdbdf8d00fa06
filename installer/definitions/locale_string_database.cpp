/*
 * Finds the string store inside an application bundle and turns one language's rows into a
 * Catalogue. The path is settled once, at construction. ChooseLanguage then picks language_ from
 * the languages the store lists, and LoadCatalogue reads that member, so it must run after the
 * choice or it loads "en". Both reads turn a database error into the English default instead of
 * passing it on.
 */
#include "definitions/locale_string_database.h"

#include <filesystem>
#include <system_error>

#include "foundation/filesystem.h"

namespace Kestrin::StringLocalization {

LocaleStringDatabase::LocaleStringDatabase(const std::string& bundle_path)
    : SQLiteDB(FindResource(bundle_path), "") {}

std::string LocaleStringDatabase::FindResource(const std::string& bundle_path) {
    const std::string path =
        Utilities::Path::PathCombine(bundle_path, "Contents/Resources", kLocaleDatabaseResource);
    std::error_code error;
    // The error_code overload does not throw when the path cannot be examined; that counts as no
    // resource.
    return std::filesystem::is_regular_file(path, error) ? path : "";
}

std::vector<std::string> LocaleStringDatabase::Languages() {
    std::vector<std::string> languages;
    try {
        SQL::SQLiteStatementWrapper query(*this,
                                          "SELECT language FROM Languages ORDER BY language");
        // An error part-way also ends in the catch, which drops the names already read: the list
        // is complete or empty.
        while (query.Execute()) {
            languages.push_back(query.GetColumn(0).getString());
        }
    } catch (const ::SQLite::Exception&) {
        // A store without catalogues (an older bundle, or none at all): English only.
        languages.clear();
    }
    return languages;
}

void LocaleStringDatabase::ChooseLanguage(const std::vector<std::string>& wanted) {
    language_ = StringLocalization::ChooseLanguage(wanted, Languages());
    fallback_language_ = "en";
}

Catalogue LocaleStringDatabase::LoadCatalogue() {
    Catalogue catalogue;
    try {
        SQL::SQLiteStatementWrapper language(
            *this, "SELECT direction, plural_count, plural_rule FROM Languages WHERE language = ?",
            {language_});
        if (!language.Execute()) {
            return catalogue;
        }
        // Filled separately and moved out only after the last row, so an error half-way never
        // leaves a partly translated catalogue.
        Catalogue loaded;
        loaded.language = language_;
        // Any value other than "rtl" reads as "ltr".
        loaded.direction = language.GetColumn(0).getString() == "rtl" ? "rtl" : "ltr";
        loaded.plural_count = language.GetColumn(1).getInt64();
        loaded.plural_rule = language.GetColumn(2).getString();
        SQL::SQLiteStatementWrapper texts(
            *this, "SELECT id, form, value FROM Messages WHERE language = ? ORDER BY id, form",
            {language_});
        while (texts.Execute()) {
            auto& forms = loaded.messages[texts.GetColumn(0).getString()];
            const int64_t form = texts.GetColumn(1).getInt64();
            if (form < 0 || form >= loaded.plural_count) continue;
            // Forms may have gaps: rows for 0 and 2 grow the list to 1, then to 3, and form 1
            // stays empty.
            if (forms.size() <= static_cast<size_t>(form)) forms.resize(form + 1);
            forms[form] = texts.GetColumn(2).getString();
        }
        catalogue = std::move(loaded);
    } catch (const ::SQLite::Exception&) {
        // Shown in English.
    }
    return catalogue;
}

}  // namespace Kestrin::StringLocalization
