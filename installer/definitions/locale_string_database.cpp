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
    return std::filesystem::is_regular_file(path, error) ? path : "";
}

}  // namespace Kestrin::StringLocalization
