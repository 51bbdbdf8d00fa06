#pragma once

#include "installer_states/installer_state.h"

namespace Kestrin::ClientInstaller {

// The first state: sets the whole run up, then waits for the page's start request and runs the
// pre-install checks.
class InitializeState : public InstallerState {
  protected:
    void Enter(StateControllerInterface* controller, Context& context) override;
    void Step(StateControllerInterface* controller, Context& context) override;

  private:
    void Setup(StateControllerInterface* controller, Context& context);

    // The set-up failed and the run is ending.
    bool failed_ = false;
};

}  // namespace Kestrin::ClientInstaller
