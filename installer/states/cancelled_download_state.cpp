#include "cancelled_download_state.h"

#include <filesystem>

#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "plan.h"
#include "staging.h"

namespace Kestrin::ClientInstaller {

namespace {

// Everything the attempt left goes, except a package transfer that the retry can continue.
void ClearStagingDirectory(Context& context) {
    if (!Utilities::Directory::DirectoryExists(context.staging_dir)) {
        context.partial_package.reset();
        return;
    }
    const std::filesystem::path kept =
        context.partial_package ? context.partial_package->path : std::string();
    if (kept.empty() || kept.parent_path() != std::filesystem::path(context.staging_dir)) {
        Utilities::Directory::DeleteDirectory(context.staging_dir);
        context.partial_package.reset();
        return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(context.staging_dir)) {
        if (entry.path() != kept) {
            std::filesystem::remove_all(entry.path());
        }
    }
}

}  // namespace

void CancelledDownloadState::Enter(StateControllerInterface* controller, Context& context) {
    // The start request of the first attempt was withdrawn where the page learnt that the
    // attempt ended (the cancel call, the error message): one made since is the retry's.
    context.signals.ClearDownloadCancelled();
    context.download_progress = 0.0;
    context.install_progress = 0.0;
    context.download_total = 0;
    context.install_total = 0;
    try {
        // The new attempt starts from an emptied folder (but for a package transfer it can
        // continue): everything else the first one put there, the settings store included, is
        // made again.
        context.settings_manager.reset();
        ClearStagingDirectory(context);
        PrepareStagingDirectory(context);
        controller->AssignStateQueue(BuildRetryPlan(context), true);
    } catch (const std::exception& error) {
        // Without a staging directory and databases there is nothing to retry with; the run
        // stays here, and the page can still close.
        Logging::log("Cannot prepare a new attempt: ", error.what());
        controller->AssignStateQueue({}, true);
    }
}

void CancelledDownloadState::Step(StateControllerInterface* controller, Context& context) {
    InstallerState::Step(controller, context);
    if (!WaitForStartRequest(context)) {
        return;
    }
    controller->NextState();
}

}  // namespace Kestrin::ClientInstaller
