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
    // True when the wait ran its full time, false when a new message ended it early.
    virtual bool WaitForMessage(const unsigned long& timeout_ms) = 0;
    virtual std::optional<std::shared_ptr<SocketMessage>> GetMessage() = 0;
    virtual bool IsEmpty() = 0;
    virtual ~IMessageQueue() = default;
};

// Received messages, oldest first. Used by both endpoints.
class SocketServerMessageQueue : public IMessageQueue {
  public:
    void AddMessage(std::shared_ptr<IMessage> message) override;
    // Waits once, without looking at the queue: a message added just before the wait does
    // not shorten it; the handler picks it up at its next look.
    bool WaitForMessage(const unsigned long& timeout_ms) override;
    std::optional<std::shared_ptr<SocketMessage>> GetMessage() override;
    bool IsEmpty() override;

  private:
    std::deque<std::shared_ptr<SocketMessage>> messages_;
    std::mutex wait_mutex_;
    std::mutex queue_mutex_;
    std::condition_variable message_condition_;
};

}  // namespace Kestrin::Communication
