#pragma once

#include <string>

#include "foundation/sqlite_db.h"

namespace Kestrin::StringLocalization {

inline constexpr const char* kLocaleDatabaseResource = "locale.db";

// The localized strings shipped in the application bundle, unencrypted. A
// bundle without the resource still opens (an empty, private database).
class LocaleStringDatabase : public SQL::SQLiteDB {
  public:
    explicit LocaleStringDatabase(const std::string& bundle_path);

    void SetupDb() override {}
    bool ValidateDb() override { return true; }

    // The resource's path in the bundle, "" when the bundle has none.
    static std::string FindResource(const std::string& bundle_path);

    std::string language_ = "en";
    std::string fallback_language_ = "en";
};

}  // namespace Kestrin::StringLocalization
