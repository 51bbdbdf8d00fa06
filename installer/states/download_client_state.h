#pragma once

#include <string>

#include "installer_states/installer_state.h"

namespace Kestrin::ClientInstaller {

// Fetches the update manifest, downloads the product package into the staging directory,
// checks its SHA-256 against the manifest, unpacks it there and deletes the archive.
class DownloadClientState : public InstallerState {
  protected:
    void Enter(StateControllerInterface* controller, Context& context) override;
    void Exit(StateControllerInterface* controller, Context& context) override;

    // The common failure exit: reported, shown on the page, the run re-planned, the helper
    // asked to leave. `cause`, when given, is logged and shown with the message, not sent.
    void OnError(StateControllerInterface* controller, Context* context, const std::string& message,
                 const std::string& cause = "");

  private:
    // Downloads, checks and unpacks; false when a failure was already reported.
    bool Download(StateControllerInterface* controller, Context& context, std::string& version);

    // The last whole percent of the transfer added to the download progress.
    double last_percent_ = 0.0;
};

}  // namespace Kestrin::ClientInstaller
