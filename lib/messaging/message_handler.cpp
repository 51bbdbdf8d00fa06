/*
 * Polls communication_ on a worker thread and hands each message to OnMessageProcessed until Stop
 * clears running_.
 */
#include "messaging/message_handler.h"

#include <chrono>
#include <thread>

namespace Kestrin::Communication {

MessageHandler::~MessageHandler() {
    Stop();
}

void MessageHandler::Start() {
    running_ = true;
    threads_.create_thread([this] { ProcessMessageQueue(); });
}

void MessageHandler::Stop() {
    running_ = false;
    // A thread cannot join itself, so a Stop called from the worker only clears the flag and the
    // loop ends after the current pass.
    if (!threads_.is_this_thread_in()) {
        threads_.join_all();
    }
}

void MessageHandler::ProcessMessageQueue() {
    using std::chrono::milliseconds;
    OnMessageThreadLoad();
    while (running_) {
        if (auto message = communication_->GetMessage()) {
            OnMessageProcessed(*message);
            std::this_thread::sleep_for(milliseconds(10));
        } else if (communication_->WaitForMessage()) {
            std::this_thread::sleep_for(milliseconds(100));
        }
    }
    OnMessageThreadUnload();
}

}  // namespace Kestrin::Communication
