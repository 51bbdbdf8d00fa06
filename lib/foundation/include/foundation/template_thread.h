#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace Kestrin::Utilities::Thread {

// A set of worker threads that each run Enter() once, then Step() at a fixed
// pace until Stop(), then Exit() once. Derived classes handle their own
// failures: nothing here catches.
class TemplateThread {
  public:
    // A step interval of 0 or less steps back to back.
    TemplateThread(int64_t step_interval_ms, int64_t thread_count);
    virtual ~TemplateThread() = default;

    TemplateThread(const TemplateThread&) = delete;
    TemplateThread& operator=(const TemplateThread&) = delete;

    virtual void Enter() = 0;
    virtual void Step() = 0;
    virtual void Exit() = 0;

    // Starts thread_count workers. A thread that cannot be created raises
    // std::system_error; workers already started keep running until Stop().
    void Start();

    // Ends every worker's pause at once, lets each finish its Step() and run
    // Exit(), and joins them in start order. Call it before destruction and
    // never from a worker.
    void Stop();

  protected:
    void ThreadLoop();

    int64_t step_interval_ms_;
    int64_t thread_count_;
    std::vector<std::thread> threads_;
    std::map<std::thread::id, std::condition_variable> thread_conditions_;
    std::map<std::thread::id, std::mutex> thread_mutexes_;
    std::mutex threads_mutex_;
    std::atomic<bool> running_;
};

}  // namespace Kestrin::Utilities::Thread
