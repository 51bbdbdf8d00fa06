#include "messaging/message_queue.h"

#include <chrono>

namespace Kestrin::Communication {

void SocketServerMessageQueue::AddMessage(std::shared_ptr<IMessage> message) {
    std::lock_guard lock(queue_mutex_);
    if (auto socket_message = std::dynamic_pointer_cast<SocketMessage>(message)) {
        messages_.push_back(std::move(socket_message));
    }
    message_condition_.notify_all();
}

bool SocketServerMessageQueue::WaitForMessage(const unsigned long& timeout_ms) {
    if (timeout_ms < 1) {
        return true;
    }
    const auto timeout = std::chrono::milliseconds(timeout_ms);
    const auto started = std::chrono::steady_clock::now();
    {
        std::unique_lock lock(wait_mutex_);
        message_condition_.wait_for(lock, timeout);
    }
    return std::chrono::steady_clock::now() - started >= timeout;
}

std::optional<std::shared_ptr<SocketMessage>> SocketServerMessageQueue::GetMessage() {
    std::lock_guard lock(queue_mutex_);
    if (messages_.empty()) {
        return std::nullopt;
    }
    auto message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

bool SocketServerMessageQueue::IsEmpty() {
    std::lock_guard lock(queue_mutex_);
    return messages_.empty();
}

}  // namespace Kestrin::Communication
