#pragma once

#include <string>

#include "installer_app/download_failure.h"
#include "installer_states/installer_state.h"

namespace Kestrin::Web {
class CFWebClient;
}

namespace Kestrin::ClientInstaller {

// Fetches the update manifest, downloads the product package into the staging directory,
// checks its SHA-256 against the manifest, unpacks it there and deletes the archive.
class DownloadClientState : public InstallerState {
  protected:
    void Enter(StateControllerInterface* controller, Context& context) override;
    void Exit(StateControllerInterface* controller, Context& context) override;

    // The common failure exit: reported, shown on the page, the run re-planned, the helper
    // asked to leave; failure_ says why, for the log and the page.
    void OnError(StateControllerInterface* controller, Context* context,
                 const std::string& message);

  private:
    // Downloads, checks and unpacks; false when a failure was already reported.
    bool Download(StateControllerInterface* controller, Context& context, std::string& version);
    // Brings the package into the staging directory, continuing what an earlier attempt of the
    // run left of the same file; returns its path. A failure keeps a partial file for the
    // retry while it can be continued, and removes it otherwise.
    std::string TransferPackage(Context& context, Web::CFWebClient& client, const std::string& url,
                                const std::string& digest);
    static void DiscardFile(const std::string& path);

    // What the user is told when this attempt fails.
    DownloadFailure failure_;

    // The last whole percent of the transfer added to the download progress.
    double last_percent_ = 0.0;
};

}  // namespace Kestrin::ClientInstaller
