#include "installer_thread.h"

#include <utility>

#include "foundation/task_queue.h"
#include "foundation/thread_name.h"

namespace Kestrin::ClientInstaller {

InstallerThread::InstallerThread(std::shared_ptr<StateController> state_controller,
                                 StateFactory first_state)
    : TemplateThread(kStepIntervalMs, 1),
      state_controller_(std::move(state_controller)),
      first_state_(std::move(first_state)) {}

void InstallerThread::Enter() {
    Threads::NameCurrentThread("Installer");
    state_controller_->SetState(first_state_());
}

void InstallerThread::Step() {
    state_controller_->Step();
}

void InstallerThread::Exit() {
    state_controller_->SetState(nullptr);
}

}  // namespace Kestrin::ClientInstaller
