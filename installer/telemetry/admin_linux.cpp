#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "telemetry/device_facts.h"

namespace Kestrin::Stats {

namespace {

// Only this many groups are examined, as on the other platforms.
constexpr int kMaxGroups = 17;

// A group entry larger than this is taken as unreadable.
constexpr std::size_t kMaximumEntrySize = 1 << 24;

bool IsAdministratorGroup(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* result = nullptr;
    int error = 0;
    // A group with many members does not fit the first buffer.
    while ((error = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result)) == ERANGE &&
           buffer.size() < kMaximumEntrySize) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || result == nullptr || result->gr_name == nullptr) {
        return false;
    }
    const std::string name = result->gr_name;
    return name == "admin" || name == "sudo" || name == "wheel";
}

}  // namespace

bool IsUserAdministrator(std::uint32_t uid) {
    std::array<gid_t, kMaxGroups> groups{};
    int count = kMaxGroups;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* user = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &user) == 0 &&
        user != nullptr) {
        // A user in more groups than fit still has the first ones filled in.
        if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
            count = kMaxGroups;
        }
    } else {
        count = getgroups(kMaxGroups, groups.data());
    }
    for (int i = 0; i < count && i < kMaxGroups; ++i) {
        if (IsAdministratorGroup(groups[static_cast<std::size_t>(i)])) {
            return true;
        }
    }
    return false;
}

bool IsAdministrator() {
    return IsUserAdministrator(getuid());
}

}  // namespace Kestrin::Stats
