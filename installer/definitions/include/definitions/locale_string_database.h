#pragma once

#include <string>
#include <vector>

#include "definitions/catalogue.h"
#include "foundation/sqlite_db.h"

namespace Kestrin::StringLocalization {

inline constexpr const char* kLocaleDatabaseResource = "locale.db";

// The localized strings shipped in the application bundle, unencrypted. A
// bundle without the resource still opens (an empty, private database).
//
// Besides the native side's Strings, the build writes every catalogue into it:
//   Languages(language PRIMARY KEY, direction, plural_count, plural_rule)
//   Messages(language, id, form, value, PRIMARY KEY(language, id, form))
// where id is the English text (gettext's msgid) and form the plural form (0 otherwise).
class LocaleStringDatabase : public SQL::SQLiteDB {
  public:
    explicit LocaleStringDatabase(const std::string& bundle_path);

    void SetupDb() override {}
    bool ValidateDb() override { return true; }

    // The resource's path in the bundle, "" when the bundle has none.
    static std::string FindResource(const std::string& bundle_path);

    // The languages the store has catalogues for; none when it has no catalogues.
    std::vector<std::string> Languages();
    // Chooses the catalogue for the user's languages (see StringLocalization::ChooseLanguage):
    // language_ is the one chosen, fallback_language_ the one shown where it lacks a text.
    void ChooseLanguage(const std::vector<std::string>& wanted);
    // The chosen language's texts; English (the texts as written) when the store has none.
    Catalogue LoadCatalogue();

    std::string language_ = "en";
    std::string fallback_language_ = "en";
};

}  // namespace Kestrin::StringLocalization
