// Builds the bundle's "locale.db": adds each compiled catalogue (msgfmt's .mo) to the store.
//   tovi-locale-db STORE LANGUAGE=FILE.mo...
#include <cstdio>
#include <exception>
#include <string>

#include "catalogue_file.h"

namespace {

// SetupDb creates no tables and ValidateDb accepts any content, so this class leaves the layout of
// the store wholly to WriteCatalogue.
class Store : public Kestrin::SQL::SQLiteDB {
  public:
    explicit Store(const std::string& path) : SQLiteDB(path, "") {}
    void SetupDb() override {}
    bool ValidateDb() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    // Three is the least that can work: the program name, the store and one catalogue. Exit status
    // 2 means wrong usage, 1 a failure while working.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s STORE LANGUAGE=FILE.mo...\n", argv[0]);
        return 2;
    }
    try {
        Store store(argv[1]);
        store.Open();
        for (int index = 2; index < argc; ++index) {
            const std::string argument = argv[index];
            // The first '=' splits the argument, so "de=a=b.mo" gives the language "de" and the
            // file "a=b.mo". An argument starting with '=' has no language and is refused.
            const auto equals = argument.find('=');
            if (equals == std::string::npos || equals == 0) {
                throw std::runtime_error("not LANGUAGE=FILE: " + argument);
            }
            Kestrin::StringLocalization::WriteCatalogue(
                store, Kestrin::StringLocalization::ReadCompiledCatalogue(
                           argument.substr(equals + 1), argument.substr(0, equals)));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovi-locale-db: %s\n", error.what());
        return 1;
    }
    return 0;
}
