#include "installer_thread.h"

#include <utility>

#include "foundation/task_queue.h"
#include "foundation/thread_name.h"

namespace Kestrin::ClientInstaller {

InstallerThread::InstallerThread(std::shared_ptr<StateController> state_controller,
                                 StateFactory first_state, FailureHandler on_failure)
    : TemplateThread(kStepIntervalMs, 1),
      state_controller_(std::move(state_controller)),
      first_state_(std::move(first_state)),
      on_failure_(std::move(on_failure)) {}

void InstallerThread::Enter() {
    Threads::NameCurrentThread("Installer");
    state_controller_->SetState(first_state_());
    // The first tick at once: it builds the window, which must not wait a whole interval.
    Step();
}

void InstallerThread::Step() {
    // Ticks keep coming after a failure; the flag turns them into no-ops.
    if (failed_) {
        return;
    }
    // The thread's boundary: what the states did not catch ends the run, not the process.
    try {
        state_controller_->Step();
    } catch (...) {
        // Set before the handler runs, so the machine stays stopped even if the handler throws.
        failed_ = true;
        on_failure_(std::current_exception());
    }
}

void InstallerThread::Exit() {
    state_controller_->SetState(nullptr);
}

}  // namespace Kestrin::ClientInstaller
