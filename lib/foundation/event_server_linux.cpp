#include <glib.h>

#include <exception>
#include <future>
#include <memory>

#include "foundation/event_server.h"

namespace Kestrin::Events {

namespace {

using Job = std::function<void()>;

gboolean RunJob(gpointer data) {
    try {
        (*static_cast<Job*>(data))();
    } catch (...) {
        // Nothing may unwind through the main loop.
    }
    return G_SOURCE_REMOVE;
}

void DeleteJob(gpointer data) {
    std::unique_ptr<Job>(static_cast<Job*>(data));
}

}  // namespace

void PostToMainThread(std::function<void()> job) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &RunJob, std::make_unique<Job>(std::move(job)).release(),
                    &DeleteJob);
}

void PostToMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> job) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), &RunJob,
                       std::make_unique<Job>(std::move(job)).release(), &DeleteJob);
}

void RunOnMainThread(const std::function<void()>& job) {
    GMainContext* main_context = g_main_context_default();
    if (g_main_context_is_owner(main_context)) {
        job();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    PostToMainThread([&job, &done] {
        try {
            job();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

}  // namespace Kestrin::Events
