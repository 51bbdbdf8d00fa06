#pragma once

#include <memory>

#include "installer_states/installer_state.h"
#include "messaging/messages.h"

namespace Kestrin::ClientInstaller {

// Asks the helper for one root-only install step with the staging directory, reports the
// install progress and advances; jumps to CancelledInstallState when the user cancelled.
class InstallMessageState : public InstallerState {
  protected:
    void Enter(StateControllerInterface* controller, Context& context) override;

    virtual std::shared_ptr<Communication::PathMessage> MakeRequest() const = 0;
    virtual void BeforeRequest(Context& context) {}
};

// Also takes the window's close button away and refuses quitting from here on.
class InstallFilesState : public InstallMessageState {
  protected:
    std::shared_ptr<Communication::PathMessage> MakeRequest() const override;
    void BeforeRequest(Context& context) override;
};

class InstallVKKextState : public InstallMessageState {
  protected:
    std::shared_ptr<Communication::PathMessage> MakeRequest() const override;
};

class InstallDaemonsState : public InstallMessageState {
  protected:
    std::shared_ptr<Communication::PathMessage> MakeRequest() const override;
};

class InstallAppAgentState : public InstallMessageState {
  protected:
    std::shared_ptr<Communication::PathMessage> MakeRequest() const override;
};

// Asks the helper to remove itself and waits up to 120 s for its acknowledgement.
class UninstallHelperState : public InstallerState {
  protected:
    void Enter(StateControllerInterface* controller, Context& context) override;
};

// Checks the installed items and reports the outcome; the run's last state.
class InstallCompleteState : public InstallerState {
  protected:
    void Enter(StateControllerInterface* controller, Context& context) override;
};

// The installation was cancelled: the helper is asked to leave and the run is over.
class CancelledInstallState : public InstallerState {
  protected:
    void Enter(StateControllerInterface* controller, Context& context) override;
};

}  // namespace Kestrin::ClientInstaller
