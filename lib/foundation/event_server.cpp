/*
 * Keeps handlers by event name and turns each event into deferred work. One mutex guards the map
 * during registration and lookup but is not held during delivery.
 */
#include "foundation/event_server.h"

namespace Kestrin::Events {

EventServer::EventServer(int64_t step_interval_ms, int64_t thread_count, int64_t max_tasks,
                         int64_t pop_wait_ms, bool use_task_queue)
    : TaskQueue(step_interval_ms, thread_count, max_tasks, pop_wait_ms),
      use_task_queue_(use_task_queue) {}

void EventServer::AddEventHandler(const std::string& name, EventHandler handler) {
    std::lock_guard lock(handlers_mutex_);
    event_handlers_[name].push_back(std::move(handler));
}

void EventServer::HandleEvent(const std::string& name, const boost::any& data) {
    std::vector<EventHandler> handlers;
    {
        std::lock_guard lock(handlers_mutex_);
        const auto found = event_handlers_.find(name);
        if (found == event_handlers_.end()) {
            return;
        }
        // Working on a copy lets the lock go before delivery; a handler registered meanwhile sees
        // only later events.
        handlers = found->second;
    }
    if (!use_task_queue_) {
        // One job runs the whole list, so an exception from one handler skips those after it.
        PostToMainThread([handlers, data] {
            for (const auto& handler : handlers) {
                const boost::any copy = data;
                handler(copy);
            }
        });
        return;
    }
    for (const auto& handler : handlers) {
        // Checked anew for each handler, so an event may reach only some of them.
        if (static_cast<int64_t>(TaskCount()) > max_tasks_ || !running_) {
            continue;
        }
        AddTask([handler, data](::Kestrin::TaskQueue::TaskQueueItem*) { handler(data); });
    }
}

}  // namespace Kestrin::Events
