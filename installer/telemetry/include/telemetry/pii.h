#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "telemetry/system_sources.h"

namespace Kestrin::Utilities::PII {

// The local users' names and their variants, blanked out of reported paths.
// Filled once under pii_mtx and never cleared.
extern std::vector<std::string> pii;
extern std::mutex pii_mtx;

// One local user as the identity source describes it; "" where a value is missing.
struct LocalIdentity {
    std::string full_name;
    std::string email;
    std::string posix_name;
};

// Fills pii from this machine's local users. A caller that finds a fill running
// waits for it and returns without filling again.
void GetPersonalIdentifyableInformation();

// The identifiers of the given users, in the order they are blanked out.
std::vector<std::string> BuildPersonalIdentifiers(const std::vector<LocalIdentity>& identities);

// Users with a login shell from a passwd-format file; the full name is the first
// GECOS field. Login shells are those listed in shells_path (when it exists).
std::vector<LocalIdentity> ReadLocalIdentities(
    const std::string& passwd_path = Stats::ThisMachine().passwd_path,
    const std::string& shells_path = Stats::ThisMachine().shells_path);

}  // namespace Kestrin::Utilities::PII
