/*
 * Lets a thread run a function and regain control when SIGSEGV or SIGBUS strikes inside it.
 * SetCheckpointForThread pushes an item on the thread's stack, marks a jump point and calls the
 * function; CheckpointSignalHandler jumps back there if the item lists the signal, and otherwise
 * restores the default action and raises the signal again. InstallCheckpointSignalHandler has to
 * run first, since setting a checkpoint installs no handler. Checkpoints nest, and the handler
 * consults just the innermost one.
 */
#include "foundation/signal_state_handler.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace Kestrin::Signal {

// Points at the top of this thread's stack, so the handler can find the item without taking
// callback_mutex_, which the interrupted code might hold.
thread_local SignalCallbackItem* callback_ = nullptr;

std::mutex SignalStateHandler::callback_mutex_;
std::unordered_map<std::thread::id, std::stack<std::shared_ptr<SignalCallbackItem>,
                                               std::deque<std::shared_ptr<SignalCallbackItem>>>>
    SignalStateHandler::callback_contexts_ = [] {
        decltype(SignalStateHandler::callback_contexts_) contexts;
        contexts.max_load_factor(1.0f);
        return contexts;
    }();

int SignalStateHandler::SetCheckpointForThread(const std::vector<int>& signals,
                                               const std::function<void()>& function) {
    std::shared_ptr<SignalCallbackItem> item;
    {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        auto& stack = callback_contexts_[std::this_thread::get_id()];
        stack.push(std::make_shared<SignalCallbackItem>(signals));
        item = stack.top();
        callback_ = item.get();
    }

    // Nothing that changes after this point is read after a jump back, so no
    // local needs to be volatile.
    const int jumped = sigsetjmp(item->jump_buffer, 1);
    // The value is 0 on the direct path and the signal number after a jump, such as 11 for SIGSEGV
    // on Linux.
    if (jumped == 0) {
        try {
            function();
        } catch (...) {
            RemoveCheckpointForThread();
            throw;
        }
    }
    RemoveCheckpointForThread();
    return jumped;
}

void SignalStateHandler::RemoveCheckpointForThread() {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    const auto entry = callback_contexts_.find(std::this_thread::get_id());
    if (entry == callback_contexts_.end()) {
        return;
    }
    entry->second.pop();
    if (entry->second.empty()) {
        callback_contexts_.erase(entry);
        callback_ = nullptr;
    } else {
        callback_ = entry->second.top().get();
    }
}

namespace {

void RestoreDefaultAndRaise(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    // A hardware fault repeats when the handler returns; a sent signal is
    // delivered again once the handler has returned.
    raise(signal_number);
}

void CheckpointSignalHandler(int signal_number, siginfo_t*, void*) {
    SignalCallbackItem* item = callback_;
    if (item != nullptr && std::find(item->signals.begin(), item->signals.end(), signal_number) !=
                               item->signals.end()) {
        // The jump also restores the mask that sigsetjmp saved. Without that the signal, which is
        // blocked while its handler runs, would stay blocked in this thread.
        siglongjmp(item->jump_buffer, signal_number);
    }
    RestoreDefaultAndRaise(signal_number);
}

}  // namespace

void InstallCheckpointSignalHandler() {
    struct sigaction action {};
    action.sa_sigaction = &CheckpointSignalHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGSEGV, SIGBUS}) {
        if (sigaction(signal_number, &action, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "sigaction");
        }
    }
}

}  // namespace Kestrin::Signal
