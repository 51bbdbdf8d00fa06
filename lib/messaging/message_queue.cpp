/*
 * Hands messages from the thread that adds them to the threads that process them, in arrival
 * order, with one mutex guarding the list.
 */
#include "messaging/message_queue.h"

#include <chrono>

namespace Kestrin::Communication {

void SocketServerMessageQueue::AddMessage(std::shared_ptr<IMessage> message) {
    auto socket_message = std::dynamic_pointer_cast<SocketMessage>(message);
    // Other message types are dropped, since readers receive SocketMessage pointers.
    if (!socket_message) {
        return;
    }
    std::lock_guard lock(queue_mutex_);
    messages_.push_back(std::move(socket_message));
    message_condition_.notify_all();
}

bool SocketServerMessageQueue::WaitForMessage(const unsigned long& timeout_ms) {
    if (timeout_ms < 1) {
        return true;
    }
    std::unique_lock lock(queue_mutex_);
    // The predicate's result is inverted: false when a message is queued, true after a timeout.
    // Another reader may take the message first, so GetMessage can still return nothing.
    return !message_condition_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                        [this] { return !messages_.empty(); });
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
