#pragma once

#include <memory>
#include <optional>
#include <string>

#include "messaging/messages.h"

namespace Kestrin::Communication {

// What a program holds to talk over the local socket: a client or a server endpoint.
class IMessageCommunication {
  public:
    virtual void Initialize(const std::string& path) = 0;
    virtual void Shutdown() = 0;
    virtual std::optional<std::shared_ptr<SocketMessage>> GetMessage() = 0;
    // Waits up to 1000 ms; true when the wait timed out.
    virtual bool WaitForMessage() = 0;
    virtual void AddMessageTranslations() = 0;
    virtual void AddMessageTranslation(unsigned long id, MessageFactory factory) = 0;
    virtual ~IMessageCommunication() = default;
};

}  // namespace Kestrin::Communication
