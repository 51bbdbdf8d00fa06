/*
 * Registers the privileged helper on Linux, either in this process when it is already effectively
 * root, or by running the bundle's registration step through pkexec. Both routes work on the
 * resolved bundle path and report a HelperRegistration; a standard exception that escapes either
 * one is logged and becomes RegistrationFailed.
 */
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "foundation/code_signature.h"
#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "foundation/process.h"
#include "foundation/signing_identity.h"
#include "helper_install.h"
#include "helper_registration.h"

namespace Kestrin::ClientInstaller {

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
// pkexec's own answers: the user dismissed the prompt, or was not authorized.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// Failure leaves here only as an exception, which RegisterPrivilegedHelper catches; the
// installation must come first, since the start acts on the installed helper.
HelperRegistration RegisterAsRoot(const std::string& bundle) {
    HelperInstall::InstallEmbeddedHelper(bundle);
    HelperInstall::StartInstalledHelper(*Utilities::Process::OpenOwnProcess());
    return HelperRegistration::Registered;
}

// The registration step runs as root through the administrator prompt.
HelperRegistration RegisterThroughPkexec(const std::string& bundle) {
    const auto step = Utilities::Path::PathCombine(bundle, HelperInstall::kRegistrationStepPath);
    // Nobody is asked for a password on behalf of a step this build did not sign.
    const auto team = Utilities::File::GetSignatureTeamId(step, true,
                                                          Utilities::File::SignatureKind::kProgram);
    // A missing signature and another team's both end here, before any prompt, so the result is
    // RegistrationFailed and not AuthorizationFailed.
    if (!team || *team != Utilities::File::kExpectedTeamId) {
        Logging::log("Helper registration failed: the registration step is not signed: ", step);
        return HelperRegistration::RegistrationFailed;
    }
    if (::access(kPkexec, X_OK) != 0) {
        Logging::log("Authorization failed: no ", kPkexec);
        return HelperRegistration::AuthorizationFailed;
    }
    int status = 0;
    try {
        // The step runs in a process of its own, so it is given this process's id as an argument,
        // where RegisterAsRoot passes a handle.
        status = Utilities::Process::RunProcess(kPkexec, {step, bundle, std::to_string(::getpid())});
    } catch (const std::system_error& error) {
        Logging::log("Authorization failed: ", error.what());
        return HelperRegistration::AuthorizationFailed;
    }
    if (status == HelperInstall::kRegistered) {
        return HelperRegistration::Registered;
    }
    // For example, status 126 gives AuthorizationFailed, while a status that is neither
    // kRegistered, 126 nor 127 falls through to RegistrationFailed.
    if (status == kPkexecDismissed || status == kPkexecNotAuthorized) {
        Logging::log("Authorization failed: pkexec answered ", status);
        return HelperRegistration::AuthorizationFailed;
    }
    Logging::log("Helper registration failed: the registration step answered ", status);
    return HelperRegistration::RegistrationFailed;
}

}  // namespace

HelperRegistration RegisterPrivilegedHelper(const std::string& bundle_path) {
    // canonical throws if the path does not exist, so a missing bundle yields RegistrationFailed
    // without a prompt.
    try {
        // Resolved here, as the user: the root side follows no link at all.
        const auto bundle = boost::filesystem::canonical(bundle_path).string();
        const auto result =
            ::geteuid() == 0 ? RegisterAsRoot(bundle) : RegisterThroughPkexec(bundle);
        if (result == HelperRegistration::Registered) {
            Logging::log("Helper registered");
        }
        return result;
    } catch (const std::exception& error) {
        Logging::log("Helper registration failed: ", error.what());
        return HelperRegistration::RegistrationFailed;
    }
}

}  // namespace Kestrin::ClientInstaller
