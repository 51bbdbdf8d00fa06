#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/task_queue.h"

namespace Kestrin::TaskQueue {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Far beyond any scheduling delay on a loaded machine; only a broken wake-up reaches it.
constexpr auto kBound = std::chrono::seconds(60);
constexpr int64_t kBoundMs = std::chrono::duration_cast<milliseconds>(kBound).count();

// Steps are driven by the test, not by workers.
class ManualQueue : public TaskQueue {
  public:
    ManualQueue(int64_t max_tasks, int64_t pop_wait_ms) : TaskQueue(0, 1, max_tasks, pop_wait_ms) {}
};

TEST(TaskQueueTest, EmptyQueueWithoutWaitReturnsAtOnce) {
    ManualQueue queue(10, 0);
    auto step = std::async(std::launch::async, [&] { queue.Step(); });
    const bool returned = step.wait_for(kBound) == std::future_status::ready;
    if (!returned) {
        queue.Exit();  // so the test fails instead of hanging
    }
    EXPECT_TRUE(returned);
}

TEST(TaskQueueTest, EmptyQueueWaitsThenTakesATaskAddedDuringTheWait) {
    ManualQueue queue(10, 300);
    const auto started = Clock::now();
    queue.Step();
    // A lower bound only: load can make the wait longer, never shorter.
    EXPECT_GE(Clock::now() - started, milliseconds(300));
    EXPECT_EQ(queue.TaskCount(), 0u);

    // A step that misses the wake-up waits out the bound and runs nothing.
    ManualQueue waiting(10, kBoundMs);
    std::atomic<bool> stepping{false};
    std::atomic<bool> ran{false};
    std::thread adder([&] {
        while (!stepping) {
            std::this_thread::yield();
        }
        // Most likely lands while the step waits; taken either way.
        std::this_thread::sleep_for(milliseconds(20));
        waiting.AddTask([&](TaskQueueItem*) { ran = true; });
    });
    stepping = true;
    waiting.Step();
    adder.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(waiting.TaskCount(), 0u);
}

// An Exit() ends the step's wait whether it comes while the step waits or just before: a worker
// between its look at the queue and its wait must not sleep through it.
TEST(TaskQueueTest, ExitEndsTheStepsWaitWhetherItCameBeforeOrDuring) {
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "Exit before the step" : "Exit during the step");
        ManualQueue queue(10, kBoundMs);
        std::atomic<bool> stepping{false};
        if (before) {
            queue.Exit();
        }
        std::thread exiter([&] {
            if (before) return;
            while (!stepping) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(milliseconds(20));
            queue.Exit();
        });
        auto step = std::async(std::launch::async, [&] {
            stepping = true;
            queue.Step();
        });
        // Half the step's own wait: only a wake-up ends the step this early.
        const bool returned = step.wait_for(kBound / 2) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the step slept through Exit()";
        if (!returned) {
            queue.Exit();
        }
        exiter.join();
        step.get();
        EXPECT_EQ(queue.TaskCount(), 0u);
    }
}

TEST(TaskQueueTest, ThrowingTaskDoesNotStopTheWorker) {
    TaskQueue queue(1, 1, 10, 100);
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> last_ran;
    auto record = [&](int task) {
        std::lock_guard lock(mutex);
        order.push_back(task);
    };
    queue.AddTask([&](TaskQueueItem*) {
        record(1);
        throw std::runtime_error("task failed");
    });
    queue.AddTask([&](TaskQueueItem*) {
        record(2);
        throw 42;
    });
    queue.AddTask([&](TaskQueueItem* item) {
        EXPECT_NE(item, nullptr);
        record(3);
        last_ran.set_value();
    });
    queue.Start();
    const bool finished = last_ran.get_future().wait_for(kBound) == std::future_status::ready;
    queue.Stop();
    EXPECT_TRUE(finished);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace Kestrin::TaskQueue
