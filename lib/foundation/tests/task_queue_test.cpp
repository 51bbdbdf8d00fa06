#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/task_queue.h"

namespace Kestrin::TaskQueue {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Steps are driven by the test, not by workers.
class ManualQueue : public TaskQueue {
  public:
    ManualQueue(int64_t max_tasks, int64_t pop_wait_ms) : TaskQueue(0, 1, max_tasks, pop_wait_ms) {}
};

TEST(TaskQueueTest, EmptyQueueWithoutWaitReturnsAtOnce) {
    ManualQueue queue(10, 0);
    const auto started = Clock::now();
    queue.Step();
    EXPECT_LT(Clock::now() - started, milliseconds(50));
}

TEST(TaskQueueTest, EmptyQueueWaitsThenTakesATaskAddedDuringTheWait) {
    ManualQueue queue(10, 300);
    auto started = Clock::now();
    queue.Step();
    EXPECT_GE(Clock::now() - started, milliseconds(300));

    std::atomic<bool> ran{false};
    std::thread adder([&] {
        std::this_thread::sleep_for(milliseconds(50));
        queue.AddTask([&](TaskQueueItem*) { ran = true; });
    });
    started = Clock::now();
    queue.Step();
    adder.join();
    EXPECT_TRUE(ran);
    EXPECT_LT(Clock::now() - started, milliseconds(300));
}

TEST(TaskQueueTest, ExitWakesAWaitingStepWithoutRunningAnything) {
    ManualQueue queue(10, 5000);
    std::thread exiter([&] {
        std::this_thread::sleep_for(milliseconds(50));
        queue.Exit();
    });
    const auto started = Clock::now();
    queue.Step();
    exiter.join();
    EXPECT_LT(Clock::now() - started, milliseconds(2000));
}

TEST(TaskQueueTest, ThrowingTaskDoesNotStopTheWorker) {
    TaskQueue queue(1, 1, 10, 100);
    std::mutex mutex;
    std::vector<int> order;
    queue.AddTask([](TaskQueueItem*) { throw std::runtime_error("task failed"); });
    queue.AddTask([](TaskQueueItem*) { throw 42; });
    queue.AddTask([&](TaskQueueItem* item) {
        EXPECT_NE(item, nullptr);
        std::lock_guard lock(mutex);
        order.push_back(3);
    });
    queue.Start();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (queue.TaskCount() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::this_thread::sleep_for(milliseconds(50));
    queue.Stop();
    EXPECT_EQ(order, std::vector<int>{3});
}

}  // namespace
}  // namespace Kestrin::TaskQueue
