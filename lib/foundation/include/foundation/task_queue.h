#pragma once

// A bounded queue of tasks run by TemplateThread workers: each Step() takes at most one task,
// waiting up to pop_wait_ms_ for one, and runs it inside a thread checkpoint.

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/template_thread.h"

namespace Kestrin::Utilities::Async {

// Why a pop took no task.
enum class AsyncQueueException : int32_t { Interrupted = 0, Empty = 1, Timeout = 2 };

}  // namespace Kestrin::Utilities::Async

namespace Kestrin::TaskQueue {

// Fault signals a task's checkpoint accepts. By name: the numbers differ
// between platforms (10 is SIGBUS on one and SIGUSR1 on another).
inline const std::vector<int> accepted_signals = {SIGBUS, SIGSEGV};

struct TaskQueueItem {
    std::function<void(TaskQueueItem*)> task;
};

class TaskQueue : public Utilities::Thread::TemplateThread {
  public:
    TaskQueue(int64_t step_interval_ms, int64_t thread_count, int64_t max_tasks,
              int64_t pop_wait_ms);

    void Enter() override;
    void Step() override;
    // Wakes a worker that waits on the empty queue, or makes the next wait on it return at once.
    void Exit() override;

    // Appends without checking the bound; callers check it and running_ first.
    void AddTask(std::function<void(TaskQueueItem*)> task);
    std::size_t TaskCount();

  protected:
    void PopAndRun();

    int64_t max_tasks_;
    int64_t pop_wait_ms_;
    std::atomic<bool> interrupted_{false};
    std::mutex queue_mutex_;
    std::condition_variable queue_condition_;
    std::deque<TaskQueueItem> tasks_;
};

}  // namespace Kestrin::TaskQueue
