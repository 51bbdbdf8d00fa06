#include <glib.h>

#include <exception>
#include <future>
#include <memory>

#include "foundation/event_server.h"

namespace Kestrin::Events {

void PostToMainThread(std::function<void()> job) {
    using Job = std::function<void()>;
    auto owned = std::make_unique<Job>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<Job*>(data))();
            } catch (...) {
                // Nothing may unwind through the main loop.
            }
            return G_SOURCE_REMOVE;
        },
        owned.release(), [](gpointer data) { std::unique_ptr<Job>(static_cast<Job*>(data)); });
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
