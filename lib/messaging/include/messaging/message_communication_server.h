#pragma once

// The InstallHelper's endpoint. Derive, register the accepted requests in
// AddMessageTranslations(), then:
//
//   auto endpoint = std::make_shared<InstallerSocketCommunication>(kExpectedTeamId);
//   endpoint->Initialize(socket_path);   // removes a stale file, binds, listens, serves
//   ... a ServerMessageHandler drains endpoint->GetMessage() / WaitForMessage() ...
//   endpoint->SendMessage(reply, message->get_sender_id());   // to one session only
//   endpoint->Shutdown();
//
// Messages arrive stamped with the identifier of the session that received them (1 for the
// first connection of the process). Only peers signed by the expected team are served, and each
// of their messages is taken only while the peer still runs as admitted (peer_identity.h).

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "messaging/message_communication.h"
#include "messaging/socket_server.h"

namespace Kestrin::Communication {

class MessageCommunicationServer : public IMessageCommunication {
  public:
    explicit MessageCommunicationServer(std::string expected_team_id);
    ~MessageCommunicationServer() override;

    // Throws std::filesystem::filesystem_error or boost::system::system_error when the
    // socket path cannot be cleared, bound or listened on.
    void Initialize(const std::string& path) override;
    void Shutdown() override;
    std::optional<std::shared_ptr<SocketMessage>> GetMessage() override;
    bool WaitForMessage() override;
    void AddMessageTranslation(unsigned long id, MessageFactory factory) override;

    // The server, for sending to one session or to all of them.
    std::shared_ptr<SocketServer> GetServer() const { return server_; }
    void SendMessage(std::shared_ptr<IMessage> message, const unsigned long& session_id);
    // The user whose admitted peer opened the session (also after it closed).
    std::optional<uint32_t> GetSessionUid(uint64_t session_id) const;

  protected:
    std::shared_ptr<SocketServer> server_;
    std::string expected_team_id_;
    std::future<void> server_future_;
};

}  // namespace Kestrin::Communication
