#pragma once

#include <string>

#include "definitions/catalogue.h"
#include "foundation/sqlite_db.h"

namespace Kestrin::StringLocalization {

// One language's catalogue from the binary file `msgfmt` writes (.mo): its texts, its plural
// rule from the header's Plural-Forms, and its direction from the translation of "default:LTR".
// Throws std::runtime_error for a file that is not one, or whose plural rule gives a form
// outside nplurals for any count up to 10000, or whose plural texts lack a form.
Catalogue ReadCompiledCatalogue(const std::string& path, const std::string& language);

// Adds the catalogue to the store's Languages and Messages tables (made when missing).
void WriteCatalogue(SQL::SQLiteDB& store, const Catalogue& catalogue);

}  // namespace Kestrin::StringLocalization
