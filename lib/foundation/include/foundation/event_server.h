#pragma once

// Named events delivered to the handlers registered for the name: as tasks on the queue's
// worker, or (use_task_queue_ false) on the main thread's loop. Delivery never waits.
//
//   server->AddEventHandler("ce", [](const boost::any&) { ... });
//   server->HandleEvent("ce", boost::any());

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "foundation/task_queue.h"

namespace Kestrin::Events {

using EventHandler = std::function<void(const boost::any&)>;

class EventServer : public TaskQueue::TaskQueue {
  public:
    EventServer(int64_t step_interval_ms, int64_t thread_count, int64_t max_tasks,
                int64_t pop_wait_ms, bool use_task_queue = true);

    void HandleEvent(const std::string& name, const boost::any& data);
    // Handlers of one name run in registration order.
    void AddEventHandler(const std::string& name, EventHandler handler);

  protected:
    std::map<std::string, std::vector<EventHandler>> event_handlers_;
    bool use_task_queue_;

  private:
    std::mutex handlers_mutex_;
};

// Runs `job` once on the main thread's loop, later; returns at once.
void PostToMainThread(std::function<void()> job);

// Runs `job` once on the main thread's loop when `delay` has passed; returns at once.
void PostToMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> job);

// Runs `job` on the main thread's loop and waits for it; on the main thread itself it runs at
// once. An exception out of `job` reaches the caller. The loop must be running (or be run by
// the caller's thread).
void RunOnMainThread(const std::function<void()>& job);

}  // namespace Kestrin::Events
