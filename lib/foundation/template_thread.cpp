/*
 * Runs a group of worker threads that call Enter once, Step repeatedly and Exit once. A worker
 * registers its own mutex and condition variable, then pauses for the step interval ahead of each
 * Step. Stop clears running_, wakes the workers and joins them, so it has to be called from
 * outside the workers: a thread cannot join itself.
 */
#include "foundation/template_thread.h"

#include <chrono>

namespace Kestrin::Utilities::Thread {

TemplateThread::TemplateThread(int64_t step_interval_ms, int64_t thread_count)
    : step_interval_ms_(step_interval_ms), thread_count_(thread_count), running_(true) {}

void TemplateThread::Start() {
    running_ = true;
    for (int64_t i = 0; i < thread_count_; ++i) {
        threads_.emplace_back(&TemplateThread::ThreadLoop, this);
    }
}

void TemplateThread::Stop() {
    running_ = false;
    {
        std::lock_guard<std::mutex> registry(threads_mutex_);
        for (auto& [id, condition] : thread_conditions_) {
            // Under the worker's own mutex, so a worker about to pause either
            // sees running_ false or is already waiting and gets woken.
            std::lock_guard<std::mutex> worker(thread_mutexes_[id]);
            condition.notify_all();
        }
    }
    // The registry lock is released by now. A worker that is just starting needs it to register,
    // and joining while holding it would deadlock.
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

void TemplateThread::ThreadLoop() {
    std::condition_variable* condition = nullptr;
    std::mutex* mutex = nullptr;
    {
        std::lock_guard<std::mutex> registry(threads_mutex_);
        const auto id = std::this_thread::get_id();
        condition = &thread_conditions_[id];
        mutex = &thread_mutexes_[id];
    }

    Enter();
    while (running_) {
        bool keep_running = false;
        {
            std::unique_lock<std::mutex> lock(*mutex);
            if (step_interval_ms_ > 0 && running_) {
                const auto until =
                    std::chrono::system_clock::now() + std::chrono::milliseconds(step_interval_ms_);
                // Only Stop() ends the pause early; spurious wake-ups do not.
                condition->wait_until(lock, until, [this] { return !running_; });
            }
            // Read again after the pause, so that a Stop during it prevents another Step.
            keep_running = running_;
        }
        if (!keep_running) {
            break;
        }
        Step();
    }
    Exit();
}

}  // namespace Kestrin::Utilities::Thread
