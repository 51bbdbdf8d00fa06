#include <fcntl.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "foundation/release_reference.h"
#include "foundation/seal.h"
#include "foundation/signing_identity.h"
#include "foundation/tree_walk.h"
#include "install_states.h"
#include "installer_app/constants.h"
#include "installer_app/installed_product.h"
#include "installer_app/page_messages.h"
#include "telemetry/event_senders.h"

namespace Kestrin::ClientInstaller {

namespace {

// The code the helper takes from the staging folder only when its seal or signature checks out;
// every other item it takes goes with the same request.
const std::vector<const char*> kStagedCode = {
    "tovi_s", "tovi_u", "Tovi.app", "ToviUninstaller.app", "vkd", "scannerlibs", "IOKitVKAv.kext",
};

// Code still in the staging folder after the helper acknowledged that it carried out every
// request was refused: "Tovi.app, vkd". Without the acknowledgement nothing can be said of it.
std::string RefusedItems(Context& context) {
    if (!context.helper.AskToLeave()) {
        return "";
    }
    std::string refused;
    for (const char* name : kStagedCode) {
        std::error_code error;
        const auto path = std::filesystem::path(context.staging_dir) / name;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
            refused += (refused.empty() ? "" : ", ") + std::string(name);
        }
    }
    return refused;
}

// Why the helper refused the sealed items it left, when their seals tell: parts of two
// releases, or a release older than the one the machine has or the oldest this build installs.
// Empty when the seals do not say (then an item did not match its seal).
std::string RefusalReason(const std::string& staging_dir) {
    const auto staging = Utilities::File::AdoptFileDescriptor(
        ::open(staging_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging) {
        return "";
    }
    std::vector<Utilities::Releases::Release> releases;
    for (const char* name : kStagedCode) {
        const auto seal = Utilities::TreeWalk::OpenBeneath(*staging, Utilities::Seal::SealPathFor(name));
        if (!seal) {
            continue;
        }
        try {
            const auto sealed = Utilities::Seal::ReadSeal(*seal, Utilities::File::kExpectedTeamId);
            if (!releases.empty() && !(releases.front() == sealed.release)) {
                return "its parts belong to two releases, " + releases.front().Text() + " and " +
                       sealed.release.Text();
            }
            releases.push_back(sealed.release);
        } catch (const Utilities::Seal::SealError&) {
        }
    }
    if (releases.empty()) {
        return "";
    }
    const auto older =
        Utilities::Releases::NotForward(releases.front(), Utilities::Releases::InstalledReference());
    return older ? *older : "";
}

}  // namespace

void InstallCompleteState::Enter(StateControllerInterface*, Context& context) {
    const std::string refused = RefusedItems(context);
    if (!refused.empty()) {
        RunOutcome outcome(RunOutcome::Kind::Refused, refused);
        outcome.why = RefusalReason(context.staging_dir);
        Logging::log("Install refused: the helper left ", refused, " in the staging folder",
                     outcome.why.empty() ? "" : ": ", outcome.why);
        Events::SendInstallFail(&context, Constants::kRefusedResultPrefix + refused);
        ReportOutcome(&context, outcome);
        return;
    }
    std::string failure;
    for (const auto& item : InstalledProduct::kItems) {
        if (!InstalledProduct::IsInstalled(item)) {
            failure = item.failure;
            break;
        }
    }
    if (failure.empty()) {
        Logging::log("Install completed");
        Events::SendEvent<ServerLogging::InstallCompleteEvent>(&context);
        RunOutcome outcome(RunOutcome::Kind::Installed);
        outcome.release = Utilities::Releases::ReadRecord();
        ReportOutcome(&context, outcome);
    } else {
        Events::SendInstallFail(&context, failure);
        ReportOutcome(&context, {RunOutcome::Kind::ItemMissing, failure});
    }
}

}  // namespace Kestrin::ClientInstaller
