#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "messaging/messages.h"

namespace Kestrin::Communication {

class IMessageQueue {
  public:
    virtual void AddMessage(std::shared_ptr<IMessage> message) = 0;
    // Waits until a message is queued or `timeout_ms` has passed: false when a message is
    // there, true when the time ran out without one.
    virtual bool WaitForMessage(const unsigned long& timeout_ms) = 0;
    virtual std::optional<std::shared_ptr<SocketMessage>> GetMessage() = 0;
    virtual bool IsEmpty() = 0;
    virtual ~IMessageQueue() = default;
};

// Received messages, oldest first. Used by both endpoints.
class SocketServerMessageQueue : public IMessageQueue {
  public:
    void AddMessage(std::shared_ptr<IMessage> message) override;
    // Looks at the queue under the lock the adding thread takes, so a message added just before
    // the wait ends it at once, and a wake-up without a message does not end it.
    bool WaitForMessage(const unsigned long& timeout_ms) override;
    std::optional<std::shared_ptr<SocketMessage>> GetMessage() override;
    bool IsEmpty() override;

  private:
    std::deque<std::shared_ptr<SocketMessage>> messages_;
    std::mutex queue_mutex_;
    std::condition_variable message_condition_;
};

}  // namespace Kestrin::Communication
