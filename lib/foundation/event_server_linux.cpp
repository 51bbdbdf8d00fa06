#include <glib.h>

#include <exception>
#include <future>
#include <memory>

#include "foundation/event_server.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace Kestrin::Events {

namespace {

using Job = std::function<void()>;

// GLib hands a source to the loop's thread under locks of its own that ThreadSanitizer cannot
// see; these tell it that the job's posting comes before its run, and nothing more.
void HandOver(Job* job) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(job);
#endif
}

Job* TakeOver(gpointer data) {
    auto* job = static_cast<Job*>(data);
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(job);
#endif
    return job;
}

gboolean RunJob(gpointer data) {
    Job* job = TakeOver(data);
    try {
        (*job)();
    } catch (...) {
        // Nothing may unwind through the main loop.
    }
    return G_SOURCE_REMOVE;
}

void DeleteJob(gpointer data) {
    std::unique_ptr<Job> owned(TakeOver(data));
}

gpointer Post(std::function<void()> job) {
    auto posted = std::make_unique<Job>(std::move(job));
    HandOver(posted.get());
    return posted.release();
}

}  // namespace

void PostToMainThread(std::function<void()> job) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &RunJob, Post(std::move(job)), &DeleteJob);
}

void PostToMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> job) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), &RunJob,
                       Post(std::move(job)), &DeleteJob);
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
