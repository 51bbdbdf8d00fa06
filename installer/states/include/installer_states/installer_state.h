#pragma once

#include "foundation/state_machine.h"
#include "installer_app/context.h"

namespace Kestrin::ClientInstaller {

using Utilities::State::StateControllerInterface;

// A state of the run. Receives the run's Context (the one place the machine's untyped context
// is cast); Step runs one queued page callback and Exit does nothing unless a state says
// otherwise.
class InstallerState : public Utilities::State::StateInterface {
  public:
    void Enter(StateControllerInterface* controller, void* context) final {
        Enter(controller, *static_cast<Context*>(context));
    }
    void Step(StateControllerInterface* controller, void* context) final {
        Step(controller, *static_cast<Context*>(context));
    }
    void Exit(StateControllerInterface* controller, void* context) final {
        Exit(controller, *static_cast<Context*>(context));
    }

  protected:
    virtual void Enter(StateControllerInterface* controller, Context& context) = 0;
    virtual void Step(StateControllerInterface* controller, Context& context);
    virtual void Exit(StateControllerInterface* controller, Context& context) {}
};

// Waits up to a second for the page's start request. True when the run may go on.
bool WaitForStartRequest(Context& context);

// Posts the page message "downloadpctres" / "installpctres" with the share of the plan done,
// in percent, at most 100.
void ReportDownloadProgress(Context& context);
void ReportInstallProgress(Context& context);

}  // namespace Kestrin::ClientInstaller
