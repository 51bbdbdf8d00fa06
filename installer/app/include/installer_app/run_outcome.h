#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "definitions/catalogue.h"
#include "foundation/release.h"
#include "installer_app/download_failure.h"

namespace Kestrin::ClientInstaller {

// How the Installer ends: its exit status. The unattended mode's --help lists them; a windowed
// run ends with 0, as an application does, unless it could not be set up.
namespace ExitCode {
inline constexpr int kInstalled = 0;
inline constexpr int kPrecheckFailed = 2;
inline constexpr int kAuthorizationFailed = 3;
inline constexpr int kDownloadFailed = 4;
inline constexpr int kItemMissing = 5;
inline constexpr int kIntegrityFailed = 6;
inline constexpr int kCancelled = 7;
// The helper refused code that did not match what the vendor sealed and signed, or of a release
// it may not install.
inline constexpr int kRefused = 8;
// The run could not be set up (exit(-1)), or, unattended, a failure nothing else caught ended it.
inline constexpr int kFailed = 255;
// For a run that ends with no outcome of its own: a quit ends with 0 in a window and with 7
// unattended.
inline constexpr bool IsQuit(int status) {
    return status == kInstalled || status == kCancelled;
}
}  // namespace ExitCode

// How one attempt at installing ended. The states hand it to the shell (ReportOutcome); the
// page's text and the unattended mode's exit status and words all derive from it.
struct RunOutcome {
    enum class Kind {
        Installed,
        // A check before the installation failed; `reason` says which.
        PrecheckFailed,
        // Administrator rights were not granted, or the helper could not be registered.
        AuthorizationFailed,
        // The package could not be downloaded, verified or unpacked.
        DownloadFailed,
        // An item is missing after the installation; `reason` names the first.
        ItemMissing,
        // The user stopped the installation.
        InstallCancelled,
        // The helper carried out every request but left code in the staging folder: it did not
        // match its seal or signature (or could not be copied); `reason` lists what was left.
        Refused,
    };

    RunOutcome() = default;
    RunOutcome(Kind kind, std::string reason = "", DownloadFailure failure = {})
        : kind(kind), reason(std::move(reason)), failure(std::move(failure)) {}

    Kind kind = Kind::Installed;
    // The run's own words, as the events carry them: the failed check, the download's failure
    // message, the missing item.
    std::string reason;
    // For people, not for the events: what caused a download failure, and its technical line.
    DownloadFailure failure;
    // For people, not for the events: why the helper refused, when the Installer can tell (the
    // release of what it left); empty otherwise.
    std::string why;
    // The release the machine has recorded: the one a run installed, or the one that made the
    // pre-install check find nothing to install. None for other outcomes.
    std::optional<Utilities::Releases::Release> release;
};

// The status the unattended mode ends with.
int ExitStatus(const RunOutcome& outcome);

// The page messages that tell the page, in order: "installresult", "error" (after its
// "errorcause") or "startresult".
std::vector<std::pair<std::string, nlohmann::json>> PageMessagesFor(const RunOutcome& outcome);

// The outcome for programs, the `--json` run's last line: {"type": "outcome", "outcome":
// "installed" | "already_installed" | "failed" | "cancelled" | "refused" | "not_authorized" |
// "missing_items", "exit_status", "cause": a download's DownloadCause or null, "http_status"
// (a download refused or failing by status, else null), "release": {"version", "id"} of
// RunOutcome::release or null, "message": OutcomeText in English}.
nlohmann::json OutcomeLine(const RunOutcome& outcome);

// The outcome in plain words, for the terminal, in the catalogue's language (English without).
std::string OutcomeText(const RunOutcome& outcome, const StringLocalization::Catalogue& words =
                                                       StringLocalization::Catalogue());

}  // namespace Kestrin::ClientInstaller
