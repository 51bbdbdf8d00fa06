/*
 * Runs queued callbacks one per call to ProcessCallbackQueue, oldest first, and tells waiters once
 * nothing is queued or running. One mutex guards the queue, the running flag and the waiters, and
 * it is released before a callback or waiter runs, so a callback may itself queue more work.
 */
#include "installer_app/work_queue.h"

#include <exception>
#include <utility>

#include "foundation/logging.h"

namespace Kestrin::ClientInstaller {

void InstallerWorkQueue::QueueCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    callbacks_.push_back(std::move(callback));
}

void InstallerWorkQueue::ProcessCallbackQueue() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        if (callbacks_.empty()) {
            return;
        }
        callback = std::move(callbacks_.front());
        callbacks_.pop_front();
        // Set under the same lock as the pop, so the callback counts as pending between leaving
        // the queue and finishing.
        running_ = true;
    }
    try {
        callback();
    } catch (const std::exception& error) {
        Logging::log("Queued page work failed: ", error.what());
    } catch (...) {
        Logging::log("Queued page work failed");
    }
    std::vector<std::function<void()>> idle;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        if (callbacks_.empty()) {
            idle.swap(idle_waiters_);
        }
    }
    for (auto& then : idle) {
        then();
    }
}

size_t InstallerWorkQueue::QueuedCallbackCount() {
    std::lock_guard lock(mutex_);
    return callbacks_.size() + (running_ ? 1 : 0);
}

void InstallerWorkQueue::WhenIdle(std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        if (running_ || !callbacks_.empty()) {
            idle_waiters_.push_back(std::move(then));
            return;
        }
    }
    then();
}

}  // namespace Kestrin::ClientInstaller
