#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "messaging/message_queue.h"

namespace Kestrin::Communication {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Far beyond any scheduling delay on a loaded machine; only a broken wake-up reaches it.
constexpr auto kBound = std::chrono::seconds(60);

// A message that is not a SocketMessage.
class ForeignMessage : public IMessage {
  public:
    uint64_t get_id() const override { return 99; }
    uint64_t get_sender_id() const override { return 0; }
    void set_sender_id(unsigned long) override {}
    void Serialize(std::ostringstream&) override {}
    void Deserialize(std::istringstream&) override {}
};

TEST(MessageQueueTest, WaitWithoutTimeoutReturnsAtOnce) {
    SocketServerMessageQueue queue;
    auto wait = std::async(std::launch::async, [&] { return queue.WaitForMessage(0); });
    const bool returned = wait.wait_for(kBound) == std::future_status::ready;
    if (!returned) {
        // Releases a wait that took 0 for "forever", so the test fails instead of hanging.
        queue.AddMessage(std::make_shared<RootUninstallHelperMessage>());
    }
    ASSERT_TRUE(returned);
    EXPECT_TRUE(wait.get());
}

TEST(MessageQueueTest, IdleWaitRunsItsFullTime) {
    SocketServerMessageQueue queue;
    const auto started = Clock::now();
    EXPECT_TRUE(queue.WaitForMessage(300));
    // A lower bound only: load can make the wait longer, never shorter.
    EXPECT_GE(Clock::now() - started, milliseconds(300));
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(MessageQueueTest, MessageAddedDuringTheWaitEndsItEarly) {
    SocketServerMessageQueue queue;
    std::atomic<bool> waiting{false};
    std::thread adder([&] {
        while (!waiting) {
            std::this_thread::yield();
        }
        // Most likely lands while the wait blocks; ends it either way.
        std::this_thread::sleep_for(milliseconds(20));
        queue.AddMessage(std::make_shared<RootUninstallHelperMessage>());
    });
    waiting = true;
    const auto started = Clock::now();
    const bool ran_full_time =
        queue.WaitForMessage(std::chrono::duration_cast<milliseconds>(kBound).count());
    adder.join();
    EXPECT_FALSE(ran_full_time);
    EXPECT_LT(Clock::now() - started, kBound / 2);
    ASSERT_FALSE(queue.IsEmpty());
    EXPECT_EQ((*queue.GetMessage())->get_id(), 34u);
}

// A message queued before the wait begins (between the handler's empty look and its wait) must
// not cost it a whole wait.
TEST(MessageQueueTest, MessageQueuedBeforeTheWaitEndsItAtOnce) {
    SocketServerMessageQueue queue;
    queue.AddMessage(std::make_shared<RootUninstallHelperMessage>());
    auto wait = std::async(std::launch::async, [&] {
        return queue.WaitForMessage(std::chrono::duration_cast<milliseconds>(kBound).count());
    });
    const bool returned = wait.wait_for(kBound / 2) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the queued message did not end the wait";
    EXPECT_FALSE(wait.get());
}

// Only a message ends a wait early: a wake-up with nothing queued (here, an object that is not
// queued) leaves the wait running to its end.
TEST(MessageQueueTest, AWakeUpWithoutAMessageDoesNotEndTheWait) {
    SocketServerMessageQueue queue;
    std::atomic<bool> wait_ended{false};
    std::thread waker([&] {
        while (!wait_ended) {
            queue.AddMessage(std::make_shared<ForeignMessage>());
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    const auto started = Clock::now();
    const bool ran_full_time = queue.WaitForMessage(300);
    wait_ended = true;
    waker.join();
    EXPECT_TRUE(ran_full_time);
    // A lower bound only: load can make the wait longer, never shorter.
    EXPECT_GE(Clock::now() - started, milliseconds(300));
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(MessageQueueTest, FirstInFirstOutAndOnlySocketMessages) {
    SocketServerMessageQueue queue;
    EXPECT_FALSE(queue.GetMessage().has_value());
    queue.AddMessage(std::make_shared<RootInstallFilesMessage>());
    queue.AddMessage(std::make_shared<ForeignMessage>());
    queue.AddMessage(std::make_shared<RootUninstallHelperMessage>());
    EXPECT_EQ((*queue.GetMessage())->get_id(), 31u);
    EXPECT_EQ((*queue.GetMessage())->get_id(), 34u);
    EXPECT_FALSE(queue.GetMessage().has_value());
    EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
}  // namespace Kestrin::Communication
