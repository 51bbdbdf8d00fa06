#pragma once

#include <functional>
#include <memory>

#include "foundation/template_thread.h"
#include "installer_app/state_controller.h"

namespace Kestrin::ClientInstaller {

// The worker that steps the run every 500 ms. Started once and never stopped: the process ends
// with exit().
class InstallerThread : public Utilities::Thread::TemplateThread {
  public:
    using StateFactory = std::function<std::shared_ptr<Utilities::State::StateInterface>()>;

    static constexpr int64_t kStepIntervalMs = 500;

    // `first_state` makes the state entered at the first tick (the run's initialize state).
    InstallerThread(std::shared_ptr<StateController> state_controller, StateFactory first_state);

    void Enter() override;
    void Step() override;
    void Exit() override;

    const std::shared_ptr<StateController>& GetStateController() const { return state_controller_; }

  private:
    std::shared_ptr<StateController> state_controller_;
    StateFactory first_state_;
};

}  // namespace Kestrin::ClientInstaller
