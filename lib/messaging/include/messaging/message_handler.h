#pragma once

// Drains an endpoint's queue on one worker thread and passes each message to
// OnMessageProcessed, one at a time, in arrival order.
//
//   auto handler = std::make_shared<MyHandler>();   // derives from ServerMessageHandler
//   handler->owner_context_ = &context;
//   handler->communication_ = endpoint;
//   handler->Start();
//
// An exception out of OnMessageProcessed ends the worker thread and with it the process.

#include <atomic>
#include <memory>

#include <boost/thread/thread.hpp>

#include "messaging/message_communication.h"

namespace Kestrin::Communication {

class MessageHandler {
  public:
    virtual void OnMessageThreadLoad() {}
    virtual void OnMessageThreadUnload() {}
    virtual void OnMessageProcessed(std::shared_ptr<IMessage> message) = 0;
    virtual ~MessageHandler();

    // Sets running_ and starts the worker running ProcessMessageQueue().
    void Start();
    // Clears running_ and joins the worker (it ends within one wait of the endpoint).
    void Stop();
    void ProcessMessageQueue();

    void* owner_context_ = nullptr;
    std::shared_ptr<IMessageCommunication> communication_;
    boost::thread_group threads_;
    std::atomic<bool> running_{false};
};

class ServerMessageHandler : public MessageHandler {};

}  // namespace Kestrin::Communication
