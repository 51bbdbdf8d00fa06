#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace Kestrin::ClientInstaller {

// Work the page's calls hand to the installer thread, which must not run on the main thread.
// Callbacks are queued from any thread and run by the installer thread, one per state tick, in
// order, outside the queue's lock: a callback may queue another, and queuing never waits for a
// running one.
class InstallerWorkQueue {
  public:
    void QueueCallback(std::function<void()> callback);

    // Runs the oldest queued callback, if any. The installer thread, at every state tick. A
    // callback's exception is logged and goes no further.
    void ProcessCallbackQueue();

    // Callbacks queued or running.
    size_t QueuedCallbackCount();

    // Calls `then` once no callback is queued or running: at once, on the calling thread, when
    // that is so already; otherwise on the installer thread after the last one has run.
    void WhenIdle(std::function<void()> then);

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> callbacks_;
    bool running_ = false;
    std::vector<std::function<void()>> idle_waiters_;
};

}  // namespace Kestrin::ClientInstaller
