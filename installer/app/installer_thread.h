#pragma once

#include <exception>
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
    // Takes a failure that escaped the states; runs on the installer thread, which steps no
    // more after it.
    using FailureHandler = std::function<void(std::exception_ptr failure)>;

    static constexpr int64_t kStepIntervalMs = 500;

    // `first_state` makes the state entered at the first tick (the run's initialize state).
    InstallerThread(std::shared_ptr<StateController> state_controller, StateFactory first_state,
                    FailureHandler on_failure);

    void Enter() override;
    void Step() override;
    void Exit() override;

    const std::shared_ptr<StateController>& GetStateController() const { return state_controller_; }

  private:
    std::shared_ptr<StateController> state_controller_;
    StateFactory first_state_;
    FailureHandler on_failure_;
    // A failure escaped: the machine is in no state to go on.
    bool failed_ = false;
};

}  // namespace Kestrin::ClientInstaller
