// Holds two direct SQLite calls; SQLITE_HAS_CODEC has to be defined before the include, or the
// header does not declare sqlite3_key.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include "sqlite_native.h"

namespace Kestrin::SQL::Native {

int Key(sqlite3* handle, const std::string& key) {
    return sqlite3_key(handle, key.data(), static_cast<int>(key.size()));
}

bool InTransaction(sqlite3* handle) {
    return handle != nullptr && sqlite3_get_autocommit(handle) == 0;
}

}  // namespace Kestrin::SQL::Native
