#include <filesystem>
#include <string>
#include <vector>

#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "install_states.h"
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

bool IsInstalled(const InstalledItem& item) {
    const std::string path = Utilities::Path::PathCombine(item.directory, item.name);
    if (item.directory_expected) {
        return Utilities::Directory::DirectoryExists(path);
    }
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

void InstallCompleteState::Enter(StateControllerInterface*, Context& context) {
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
