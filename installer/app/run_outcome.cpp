#include "installer_app/run_outcome.h"

#include "foundation/logging.h"
#include "installer_app/constants.h"

namespace Kestrin::ClientInstaller {

namespace {

using Kind = RunOutcome::Kind;

// The download's failure message, as the events word it.
std::string DownloadText(const RunOutcome& outcome) {
    return Constants::kDownloadErrorPrefix + outcome.reason;
}

}  // namespace

int ExitStatus(const RunOutcome& outcome) {
    switch (outcome.kind) {
        case Kind::Installed:
            return ExitCode::kInstalled;
        case Kind::PrecheckFailed:
            return ExitCode::kPrecheckFailed;
        case Kind::AuthorizationFailed:
            return ExitCode::kAuthorizationFailed;
        case Kind::DownloadFailed:
            return ExitCode::kDownloadFailed;
        case Kind::ItemMissing:
            return ExitCode::kItemMissing;
        case Kind::InstallCancelled:
            return ExitCode::kCancelled;
        case Kind::Refused:
            return ExitCode::kRefused;
    }
    return ExitCode::kFailed;
}

std::vector<std::pair<std::string, nlohmann::json>> PageMessagesFor(const RunOutcome& outcome) {
    switch (outcome.kind) {
        case Kind::Installed:
            return {{Constants::kInstallResultPageMessage, ""}};
        case Kind::ItemMissing:
            return {{Constants::kInstallResultPageMessage, outcome.reason}};
        case Kind::InstallCancelled:
            return {{Constants::kInstallResultPageMessage, Constants::kInstallCancelledResult}};
        case Kind::Refused:
            return {{Constants::kInstallResultPageMessage,
                     Constants::kRefusedResultPrefix + outcome.reason +
                         (outcome.why.empty() ? "" : ": " + outcome.why)}};
        case Kind::PrecheckFailed:
            return {{Constants::kErrorPageMessage, outcome.reason}};
        case Kind::DownloadFailed:
            return {{Constants::kErrorCausePageMessage, outcome.failure.ToPageValue()},
                    {Constants::kErrorPageMessage, DownloadText(outcome)}};
        case Kind::AuthorizationFailed:
            return {{Constants::kStartResultPageMessage, false}};
    }
    return {{Constants::kErrorPageMessage, outcome.reason}};
}

std::string OutcomeText(const RunOutcome& outcome) {
    switch (outcome.kind) {
        case Kind::Installed:
            return "Tovi is installed.";
        case Kind::PrecheckFailed:
            return outcome.reason;
        case Kind::AuthorizationFailed:
            return "Administrator rights were not granted, so Tovi cannot be installed.";
        case Kind::DownloadFailed:
            // Plain words first; the technical lines and where the log is in the same line.
            return DownloadFailureText(outcome.failure) + " (details: " + DownloadText(outcome) +
                   "; " + outcome.failure.detail + "; log: " + Logging::kLogFile + ")";
        case Kind::ItemMissing:
            return "The installation is incomplete: " + outcome.reason;
        case Kind::InstallCancelled:
            return "The installation was cancelled.";
        case Kind::Refused:
            if (!outcome.why.empty()) {
                return "The installation was refused: the helper did not install " +
                       outcome.reason + ": " + outcome.why +
                       ". The helper's log, /Library/Logs/tovi/tovi_h.log, says more.";
            }
            return "The installation was refused: the helper did not install " + outcome.reason +
                   ", because a part did not match what the vendor sealed and signed (or could "
                   "not be copied). Run the installer again; if this happens again, another "
                   "program may be changing files on this computer. The helper's log, "
                   "/Library/Logs/tovi/tovi_h.log, names the difference.";
    }
    return outcome.reason;
}

}  // namespace Kestrin::ClientInstaller
