#pragma once

#include "installer_states/installer_state.h"

namespace Kestrin::ClientInstaller {

// After a cancelled or failed download: a fresh staging directory and the retry plan, which
// starts when the page asks to start again.
class CancelledDownloadState : public InstallerState {
  protected:
    void Enter(StateControllerInterface* controller, Context& context) override;
    void Step(StateControllerInterface* controller, Context& context) override;
};

}  // namespace Kestrin::ClientInstaller
