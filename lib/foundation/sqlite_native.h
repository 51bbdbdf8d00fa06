#pragma once

// Calls into the SQLite library that SQLiteCpp's headers do not offer. They
// live in their own translation unit: the codec's sqlite3.h and SQLiteCpp's
// headers cannot be included together.

#include <string>

struct sqlite3;

namespace Kestrin::SQL::Native {

// sqlite3_key with the key's bytes; returns SQLite's result code.
int Key(sqlite3* handle, const std::string& key);

// True when the connection is inside an explicit transaction.
bool InTransaction(sqlite3* handle);

}  // namespace Kestrin::SQL::Native
