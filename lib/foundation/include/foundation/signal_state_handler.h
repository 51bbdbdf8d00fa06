#pragma once

#include <csetjmp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stack>
#include <thread>
#include <unordered_map>
#include <vector>

// Thread checkpoints: a point on a worker thread to which a fault signal can
// bring the thread back, skipping the rest of the work that faulted.
namespace Kestrin::Signal {

struct SignalCallbackItem {
    explicit SignalCallbackItem(const std::vector<int>& accepted) : signals(accepted) {}

    std::vector<int> signals;
    sigjmp_buf jump_buffer{};
};

// The calling thread's innermost checkpoint, or null. Not owning.
extern thread_local SignalCallbackItem* callback_;

class SignalStateHandler {
  public:
    SignalStateHandler() = delete;

    // Runs `function` inside a new checkpoint on the calling thread. Returns 0
    // when it returned, or the value of the jump that brought the thread back
    // (the signal number, with InstallCheckpointSignalHandler). An exception
    // from `function` removes the checkpoint and passes on unchanged.
    static int SetCheckpointForThread(const std::vector<int>& signals,
                                      const std::function<void()>& function);

    // Removes the calling thread's innermost checkpoint, if it has one.
    static void RemoveCheckpointForThread();

    static std::mutex callback_mutex_;
    static std::unordered_map<std::thread::id,
                              std::stack<std::shared_ptr<SignalCallbackItem>,
                                         std::deque<std::shared_ptr<SignalCallbackItem>>>>
        callback_contexts_;
};

// Opt-in: installs a handler for SIGSEGV and SIGBUS that brings the faulting
// thread back to its innermost checkpoint when that checkpoint lists the
// signal; otherwise the signal takes its default action. Work skipped by the
// jump runs no destructors and releases no locks, so only code written for it
// may rely on resuming. Raises std::system_error when a handler cannot be set.
void InstallCheckpointSignalHandler();

}  // namespace Kestrin::Signal
