#pragma once

#include <string>

namespace Kestrin::ClientInstaller {

enum class HelperRegistration {
    Registered,
    // The user could not or would not grant administrator rights.
    AuthorizationFailed,
    // Rights were granted, but the helper could not be installed or started.
    RegistrationFailed,
};

// Installs the privileged helper embedded in the bundle as root and starts it detached: the
// helper at "/Library/PrivilegedHelperTools/com.tovi.i.h" (root, 0544) and its job at
// "/Library/LaunchDaemons/com.tovi.i.h.plist". A process that is not root asks the system for
// administrator rights first. Blocks until done; never throws.
HelperRegistration RegisterPrivilegedHelper(const std::string& bundle_path);

}  // namespace Kestrin::ClientInstaller
