/*
 * Finds the local users who can log in, as input for the list of names to blank out.
 * ReadLocalIdentities loads the accepted shells first, then walks the passwd entries and keeps
 * those whose shell passes IsLoginShell. The email is left empty, since the passwd format has no
 * field for it.
 */
#include <pwd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "foundation/unique_pointer.h"
#include "telemetry/pii.h"

namespace Kestrin::Utilities::PII {
namespace {
// A larger entry than this ends the list rather than growing the buffer further.
constexpr std::size_t kMaximumEntrySize = 1 << 20;
}  // namespace
}  // namespace Kestrin::Utilities::PII

namespace Kestrin::Utilities::PII {

namespace {

using PasswdFile = Pointer::CFUniquePointer<std::FILE*, fclose>;

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only lines starting with "/" count, cut at the first blank, tab or "#": "/bin/zsh # default"
// gives "/bin/zsh". A missing file gives an empty set.
std::set<std::string> ReadShells(const std::string& shells_path) {
    std::set<std::string> shells;
    std::ifstream stream(shells_path);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty() && line.front() == '/') {
            shells.insert(line.substr(0, line.find_first_of(" \t#")));
        }
    }
    return shells;
}

bool IsLoginShell(const std::string& shell, const std::set<std::string>& shells) {
    if (shell.empty() || EndsWith(shell, "/nologin") || EndsWith(shell, "/false")) {
        return false;
    }
    // An empty set means there is no list to check against, so any shell not refused above is
    // accepted.
    return shells.empty() || shells.count(shell) > 0;
}

}  // namespace

std::vector<LocalIdentity> ReadLocalIdentities(const std::string& passwd_path,
                                               const std::string& shells_path) {
    PasswdFile file(std::fopen(passwd_path.c_str(), "re"));
    if (!file) {
        // GetPersonalIdentifyableInformation catches this and leaves its list unchanged.
        throw std::system_error(errno, std::generic_category(), "open " + passwd_path);
    }
    const auto shells = ReadShells(shells_path);
    std::vector<LocalIdentity> identities;
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* result = nullptr;
    while (true) {
        const int error = fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &result);
        // The buffer can double from 4096 bytes eight times, up to 1 MiB. An entry too large even
        // for that falls through to the break below, and the users read so far are returned.
        if (error == ERANGE && buffer.size() < kMaximumEntrySize) {
            // The reader went back to the start of the entry: retry it with room
            // enough, or every later user's names would go out unblanked.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || result == nullptr) {
            break;
        }
        const std::string shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
        if (!IsLoginShell(shell, shells)) {
            continue;
        }
        // The entry's pointers lead into buffer, which the next read overwrites, so the texts are
        // copied out here.
        std::string gecos = entry.pw_gecos != nullptr ? entry.pw_gecos : "";
        LocalIdentity identity;
        // "Ann Lee,Room 4" gives "Ann Lee"; without a comma the whole field is taken.
        identity.full_name = gecos.substr(0, gecos.find(','));
        identity.posix_name = entry.pw_name != nullptr ? entry.pw_name : "";
        identities.push_back(std::move(identity));
    }
    return identities;
}

}  // namespace Kestrin::Utilities::PII
