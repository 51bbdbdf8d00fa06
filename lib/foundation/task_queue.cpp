#include "foundation/task_queue.h"

#include <chrono>

#include "foundation/signal_state_handler.h"
#include "foundation/thread_name.h"

namespace Kestrin::TaskQueue {

using Utilities::Async::AsyncQueueException;

TaskQueue::TaskQueue(int64_t step_interval_ms, int64_t thread_count, int64_t max_tasks,
                     int64_t pop_wait_ms)
    : TemplateThread(step_interval_ms, thread_count),
      max_tasks_(max_tasks),
      pop_wait_ms_(pop_wait_ms) {}

void TaskQueue::Enter() {
    Threads::NameCurrentThread("TaskQueue");
}

void TaskQueue::Step() {
    Signal::SignalStateHandler::SetCheckpointForThread(accepted_signals, [this] { PopAndRun(); });
}

void TaskQueue::Exit() {
    {
        // Set under the queue's lock: a worker between its look at the flag and its wait would
        // otherwise miss the wake-up and wait out its whole pop.
        std::lock_guard lock(queue_mutex_);
        interrupted_ = true;
    }
    queue_condition_.notify_all();
}

void TaskQueue::AddTask(std::function<void(TaskQueueItem*)> task) {
    std::lock_guard lock(queue_mutex_);
    tasks_.push_back(TaskQueueItem{std::move(task)});
    queue_condition_.notify_all();
}

std::size_t TaskQueue::TaskCount() {
    std::lock_guard lock(queue_mutex_);
    return tasks_.size();
}

void TaskQueue::PopAndRun() {
    TaskQueueItem item;
    try {
        std::unique_lock lock(queue_mutex_);
        if (tasks_.empty()) {
            if (pop_wait_ms_ <= 0) {
                throw AsyncQueueException::Timeout;
            }
            // Only a task or Exit() ends the wait, one that came before it included.
            const bool woken =
                queue_condition_.wait_for(lock, std::chrono::milliseconds(pop_wait_ms_),
                                          [this] { return interrupted_ || !tasks_.empty(); });
            if (!woken) {
                throw AsyncQueueException::Timeout;
            }
            if (interrupted_.exchange(false)) {
                throw AsyncQueueException::Interrupted;
            }
        }
        item = std::move(tasks_.front());
        tasks_.pop_front();
    } catch (AsyncQueueException) {
        return;
    }
    try {
        item.task(&item);
    } catch (...) {
        // A failing task must not stop the worker.
    }
}

}  // namespace Kestrin::TaskQueue
