#include <glib.h>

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

}  // namespace Kestrin::Events
