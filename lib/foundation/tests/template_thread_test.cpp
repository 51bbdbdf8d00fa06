/*
 * Drives TemplateThread through a subclass that logs one letter per hook call under the id of the
 * calling thread. The tests start the workers, let them run for a while, stop them, and then check
 * the log, the step counter or both. Hooks and Calls() share a mutex, and Calls() returns a copy,
 * so the log can be read whatever the workers do. The counter is atomic because one test polls it
 * during the run.
 */
#include "foundation/template_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Kestrin::Utilities::Thread::TemplateThread;
using namespace std::chrono_literals;

// Counts each worker's calls, per thread, in the order they happen.
class CountingThread : public TemplateThread {
  public:
    using TemplateThread::TemplateThread;

    void Enter() override { Record('E'); }
    void Step() override {
        Record('S');
        ++steps;
    }
    void Exit() override { Record('X'); }

    std::map<std::thread::id, std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    std::atomic<int> steps{0};

  private:
    void Record(char call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_[std::this_thread::get_id()].push_back(call);
    }

    std::mutex mutex_;
    std::map<std::thread::id, std::string> calls_;
};

// Each worker's calls read Enter, Steps, Exit: "ES...SX".
void ExpectEnterStepsExit(const std::string& calls) {
    ASSERT_GE(calls.size(), 2u) << calls;
    EXPECT_EQ(calls.front(), 'E') << calls;
    EXPECT_EQ(calls.back(), 'X') << calls;
    // The first letter after index 0 that is not S must be the last one: index 3 in "ESSX". "EX"
    // passes too, with index 1, so a worker stopped before its first step is accepted.
    EXPECT_EQ(calls.find_first_not_of('S', 1), calls.size() - 1) << calls;
}

TEST(TemplateThreadTest, NoIntervalStepsBackToBack) {
    CountingThread thread(0, 1);
    thread.Start();
    // The deadline turns a stalled worker into a failed expectation instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (thread.steps < 1000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    thread.Stop();
    EXPECT_GE(thread.steps, 1000);
    const auto calls = thread.Calls();
    ASSERT_EQ(calls.size(), 1u);
    ExpectEnterStepsExit(calls.begin()->second);
}

TEST(TemplateThreadTest, StopCutsALongPauseShort) {
    // With an hour between steps, only Stop() can end the first pause.
    CountingThread thread(3600 * 1000, 1);
    thread.Start();
    std::this_thread::sleep_for(50ms);
    thread.Stop();
    const auto calls = thread.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The missing S shows that the pause comes before the first step, and the X that a cut pause
    // still leads to Exit().
    EXPECT_EQ(calls.begin()->second, "EX");
}

TEST(TemplateThreadTest, PacesStepsByTheInterval) {
    CountingThread thread(20, 1);
    thread.Start();
    std::this_thread::sleep_for(500ms);
    thread.Stop();
    // About 25 steps in half a second; generous bounds for a loaded machine.
    EXPECT_GE(thread.steps, 2);
    EXPECT_LE(thread.steps, 26);
}

TEST(TemplateThreadTest, TwoWorkersEachRunTheirOwnLoop) {
    CountingThread thread(5, 2);
    thread.Start();
    std::this_thread::sleep_for(100ms);
    thread.Stop();
    const auto calls = thread.Calls();
    // Both workers live until Stop(), so their ids differ and each has its own log.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& [id, sequence] : calls) {
        ExpectEnterStepsExit(sequence);
    }
}

TEST(TemplateThreadTest, StartsAgainAfterStop) {
    CountingThread thread(3600 * 1000, 1);
    thread.Start();
    thread.Stop();
    thread.Start();
    thread.Stop();
    thread.Stop();  // nothing left to stop
    std::string all;
    // The second run may get a new thread id or reuse the first one. Joining the logs gives "EXEX"
    // in both cases.
    for (const auto& [id, sequence] : thread.Calls()) all += sequence;
    EXPECT_EQ(all, "EXEX");
}

}  // namespace
