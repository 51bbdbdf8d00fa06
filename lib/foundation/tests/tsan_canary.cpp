// Built only under ThreadSanitizer. A deliberate race between a job the main loop runs (through
// PostToMainThread, inside GLib's dispatch) and a worker thread: its test passes only when the
// sanitizer, with the project's suppressions, reports it. A suppression that drops every report
// whose stack passes through GLib would hide it, and with it every race between the main thread
// and a worker.
#include <glib.h>

#include <memory>
#include <thread>

#include "foundation/event_server.h"

namespace {

int unguarded = 0;

__attribute__((noinline)) void CanaryWriteOnMainLoop() { unguarded = 2; }

__attribute__((noinline)) void CanaryWriteOnWorker() { unguarded = 1; }

}  // namespace

int main() {
    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                  &g_main_loop_unref);
    GMainLoop* running = loop.get();
    std::thread worker([running] {
        Kestrin::Events::PostToMainThread([running] {
            CanaryWriteOnMainLoop();
            g_main_loop_quit(running);
        });
        // After the post, so nothing orders it against the job.
        CanaryWriteOnWorker();
    });
    g_main_loop_run(loop.get());
    worker.join();
    return 0;
}
