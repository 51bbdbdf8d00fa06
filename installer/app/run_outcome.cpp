#include "installer_app/run_outcome.h"

#include "definitions/catalogue.h"
#include "foundation/logging.h"
#include "installer_app/constants.h"
#include "installer_app/installed_product.h"

namespace Kestrin::ClientInstaller {

namespace {

using Kind = RunOutcome::Kind;

// The pre-install check's words when the product is there already.
const std::string kAlreadyInstalled = "Application already installed";

// The download's failure message, as the events word it.
std::string DownloadText(const RunOutcome& outcome) {
    // Not translated: the page's error message and the details part of OutcomeText carry this same
    // text.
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
    // Reached by a kind without a case above, so an unlisted outcome still ends with a failure
    // status.
    return ExitCode::kFailed;
}

// Installed, ItemMissing, InstallCancelled and Refused share one message name and differ only in
// the value, so the page has to tell them apart by that value.
std::vector<std::pair<std::string, nlohmann::json>> PageMessagesFor(const RunOutcome& outcome) {
    switch (outcome.kind) {
        case Kind::Installed:
            return {{Constants::kInstallResultPageMessage, ""}};
        case Kind::ItemMissing:
            return {{Constants::kInstallResultPageMessage, outcome.reason}};
        case Kind::InstallCancelled:
            return {{Constants::kInstallResultPageMessage, Constants::kInstallCancelledResult}};
        case Kind::Refused:
            // With reason "a, b" and why "disk full" the value is the prefix followed by "a, b:
            // disk full"; without a why it ends after "a, b".
            return {{Constants::kInstallResultPageMessage,
                     Constants::kRefusedResultPrefix + outcome.reason +
                         (outcome.why.empty() ? "" : ": " + outcome.why)}};
        case Kind::PrecheckFailed:
            return {{Constants::kErrorPageMessage, outcome.reason}};
        case Kind::DownloadFailed:
            // The structured cause stands before the error text in the list, so a sender that
            // keeps the order delivers the cause first.
            return {{Constants::kErrorCausePageMessage, outcome.failure.ToPageValue()},
                    {Constants::kErrorPageMessage, DownloadText(outcome)}};
        case Kind::AuthorizationFailed:
            return {{Constants::kStartResultPageMessage, false}};
    }
    return {{Constants::kErrorPageMessage, outcome.reason}};
}

nlohmann::json OutcomeLine(const RunOutcome& outcome) {
    const char* name = "failed";
    switch (outcome.kind) {
        case Kind::Installed:
            name = "installed";
            break;
        case Kind::PrecheckFailed:
            name = outcome.reason == kAlreadyInstalled ? "already_installed" : "failed";
            break;
        case Kind::AuthorizationFailed:
            name = "not_authorized";
            break;
        case Kind::DownloadFailed:
            name = "failed";
            break;
        case Kind::ItemMissing:
            name = "missing_items";
            break;
        case Kind::InstallCancelled:
            name = "cancelled";
            break;
        case Kind::Refused:
            name = "refused";
            break;
    }
    const bool download = outcome.kind == Kind::DownloadFailed;
    return {{"type", "outcome"},
            {"outcome", name},
            {"exit_status", ExitStatus(outcome)},
            {"cause", download ? nlohmann::json(outcome.failure.cause) : nlohmann::json()},
            {"http_status", download && outcome.failure.status != 0
                                ? nlohmann::json(outcome.failure.status)
                                : nlohmann::json()},
            {"release", InstalledProduct::ReleaseJson(outcome.release)},
            {"message", OutcomeText(outcome)}};
}

// The English sentences are themselves the keys for the catalogue lookup, so rewording one here
// also means changing its entry in the translations. The names in braces must stay the same as
// those in the list given to FormatText.
std::string OutcomeText(const RunOutcome& outcome, const StringLocalization::Catalogue& words) {
    using StringLocalization::FormatText;
    switch (outcome.kind) {
        case Kind::Installed:
            return words.Text("Tovi is installed.");
        case Kind::PrecheckFailed:
            // The check's own English words, translated where the catalogue knows them.
            return words.Text(outcome.reason);
        case Kind::AuthorizationFailed:
            return words.Text(
                "Administrator rights were not granted, so Tovi cannot be installed.");
        // The details join the untranslated download text and the failure's own detail with "; ".
        // The log is named twice, as the file in use and as the folder it goes to, because ending
        // the run moves it into the collection.
        case Kind::DownloadFailed:
            // Plain words first; the technical lines and where the log is in the same line.
            // xgettext:python-brace-format
            return FormatText(
                words.Text("{message} (details: {details}; log: {log}, kept in {folder} once the "
                           "installer ends)"),
                {{"message", DownloadFailureText(outcome.failure, words)},
                 {"details", DownloadText(outcome) + "; " + outcome.failure.detail},
                 {"log", Logging::kLogFile},
                 {"folder", Logging::LogCollectionFolder()}});
        case Kind::ItemMissing:
            // xgettext:python-brace-format
            return FormatText(words.Text("The installation is incomplete: {item}"),
                              {{"item", outcome.reason}});
        case Kind::InstallCancelled:
            return words.Text("The installation was cancelled.");
        case Kind::Refused:
            // A why from the helper is shown as it stands. Without one, the second sentence gives
            // the general explanation, a part that did not match or could not be copied, and what
            // the user can do.
            if (!outcome.why.empty()) {
                return FormatText(
                    // xgettext:python-brace-format
                    words.Text("The installation was refused: the helper did not install "
                               "{items}: {why}. The helper's log, {log}, says more."),
                    {{"items", outcome.reason},
                     {"why", outcome.why},
                     {"log", "/Library/Logs/tovi/tovi_h.log"}});
            }
            return FormatText(
                // xgettext:python-brace-format
                words.Text("The installation was refused: the helper did not install {items}, "
                           "because a part did not match what the vendor sealed and signed (or "
                           "could not be copied). Run the installer again; if this happens again, "
                           "another program may be changing files on this computer. The helper's "
                           "log, {log}, names the difference."),
                {{"items", outcome.reason}, {"log", "/Library/Logs/tovi/tovi_h.log"}});
    }
    // A kind without a case shows its reason untranslated, unlike PrecheckFailed, whose reason
    // goes through the catalogue.
    return outcome.reason;
}

}  // namespace Kestrin::ClientInstaller
