#pragma once

#include <string>

#include "foundation/sqlite_db.h"

namespace Kestrin::Settings {

// Key/value settings handed over to the installed product.
class SettingsManager {
  public:
    virtual ~SettingsManager() = default;
    // Inserts or replaces the setting.
    virtual void SetStringSetting(const std::string& key, const std::string& value) = 0;
};

// The settings store "st", keyed with the machine identifier.
class SettingsDatabase : public SQL::SQLiteDB, public SettingsManager {
  public:
    explicit SettingsDatabase(const std::string& path);

    void SetupDb() override;
    bool ValidateDb() override;
    void SetStringSetting(const std::string& key, const std::string& value) override;
};

inline constexpr const char* kSettingsDatabaseFile = "st";

}  // namespace Kestrin::Settings
