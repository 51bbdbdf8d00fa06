#include <filesystem>
#include <string>
#include <vector>

#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "install_states.h"
#include "installer_app/constants.h"
#include "installer_app/page_messages.h"
#include "telemetry/event_senders.h"

namespace Kestrin::ClientInstaller {

namespace {

struct InstalledItem {
    const char* directory;
    const char* name;
    bool directory_expected;
    const char* failure;
};

const std::vector<InstalledItem> kInstalledItems = {
    {"/Library/Application Support/tovi", "tovi_s", false, "Missing scanner"},
    {"/Library/Application Support/tovi", "tovi_u", false, "Missing updater"},
    {"/Library/Application Support/tovi", "Tovi.app", false, "Missing app"},
    {"/Library/Application Support/tovi", "ToviUninstaller.app", false, "Missing uninstaller"},
    {"/Library/Extensions", "IOKitVKAv.kext", true, "Missing kext"},
};

// The code the helper takes from the staging folder only when its seal or signature checks out;
// every other item it takes goes with the same request.
const std::vector<const char*> kStagedCode = {
    "tovi_s", "tovi_u", "Tovi.app", "ToviUninstaller.app", "vkd", "scannerlibs", "IOKitVKAv.kext",
};

bool IsInstalled(const InstalledItem& item) {
    const std::string path = Utilities::Path::PathCombine(item.directory, item.name);
    if (item.directory_expected) {
        return Utilities::Directory::DirectoryExists(path);
    }
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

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

}  // namespace

void InstallCompleteState::Enter(StateControllerInterface*, Context& context) {
    const std::string refused = RefusedItems(context);
    if (!refused.empty()) {
        Logging::log("Install refused: the helper left ", refused, " in the staging folder");
        Events::SendInstallFail(&context, Constants::kRefusedResultPrefix + refused);
        ReportOutcome(&context, {RunOutcome::Kind::Refused, refused});
        return;
    }
    std::string failure;
    for (const auto& item : kInstalledItems) {
        if (!IsInstalled(item)) {
            failure = item.failure;
            break;
        }
    }
    if (failure.empty()) {
        Logging::log("Install completed");
        Events::SendEvent<ServerLogging::InstallCompleteEvent>(&context);
        ReportOutcome(&context, {RunOutcome::Kind::Installed});
    } else {
        Events::SendInstallFail(&context, failure);
        ReportOutcome(&context, {RunOutcome::Kind::ItemMissing, failure});
    }
}

}  // namespace Kestrin::ClientInstaller
