/*
 * Keeps settings as text pairs in one table of a database keyed with the machine identifier.
 * SetupDb creates the table, ValidateDb tells whether it is there, and SetStringSetting fails
 * without it.
 */
#include "definitions/settings_database.h"

#include "foundation/system.h"

namespace Kestrin::Settings {

SettingsDatabase::SettingsDatabase(const std::string& path)
    : SQLiteDB(path, Utilities::System::GetMachineId()) {}

void SettingsDatabase::SetupDb() {
    SQL::ExecuteStatement(*this, "CREATE TABLE Settings(key text PRIMARY KEY, value text)");
}

bool SettingsDatabase::ValidateDb() {
    try {
        SQL::SQLiteStatementWrapper statement(
            *this, "SELECT 1 FROM sqlite_master WHERE type='table' and name='Settings'");
        // A missing table yields no row, and the && then keeps GetColumn from being called.
        return statement.Execute() && statement.GetColumn(0).getInt() == 1;
    } catch (const std::exception&) {
        return false;
    }
}

void SettingsDatabase::SetStringSetting(const std::string& key, const std::string& value) {
    // The primary key on key makes the second write of a setting replace the first.
    SQL::ExecuteStatement(*this, "INSERT OR REPLACE INTO Settings(key, value) VALUES(?,?);",
                          {key, value});
}

}  // namespace Kestrin::Settings
