#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "messaging/message_queue.h"

namespace Kestrin::Communication {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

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
    const auto started = Clock::now();
    EXPECT_TRUE(queue.WaitForMessage(0));
    EXPECT_LT(Clock::now() - started, milliseconds(50));
}

TEST(MessageQueueTest, IdleWaitRunsItsFullTime) {
    SocketServerMessageQueue queue;
    const auto started = Clock::now();
    EXPECT_TRUE(queue.WaitForMessage(300));
    EXPECT_GE(Clock::now() - started, milliseconds(300));
}

TEST(MessageQueueTest, MessageAddedDuringTheWaitEndsItEarly) {
    SocketServerMessageQueue queue;
    std::thread adder([&] {
        std::this_thread::sleep_for(milliseconds(100));
        queue.AddMessage(std::make_shared<RootUninstallHelperMessage>());
    });
    EXPECT_FALSE(queue.WaitForMessage(5000));
    adder.join();
    EXPECT_FALSE(queue.IsEmpty());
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
