#include "installer_app/run_signals.h"

namespace Kestrin::ClientInstaller {

void RunSignals::RequestStart() {
    // Under the waiter's mutex: a state between its look at the flag and its wait would
    // otherwise sleep through the request.
    std::lock_guard lock(start_mutex_);
    start_requested_ = true;
    start_condition_.notify_all();
}

void RunSignals::WithdrawStart() {
    std::lock_guard lock(start_mutex_);
    start_requested_ = false;
}

bool RunSignals::WaitForStart(std::chrono::milliseconds bound) {
    std::unique_lock lock(start_mutex_);
    return start_condition_.wait_for(lock, bound, [this] { return start_requested_.load(); });
}

}  // namespace Kestrin::ClientInstaller
