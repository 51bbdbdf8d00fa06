/*
 * Runs a SignatureSocketServer on its own thread and passes messages between it and the caller.
 * Initialize must come first, because sending and receiving use the server it creates. Shutdown
 * stops that server and waits for its thread to finish.
 */
#include "messaging/message_communication_server.h"

#include <chrono>

#include "foundation/filesystem.h"

namespace Kestrin::Communication {

MessageCommunicationServer::MessageCommunicationServer(std::string expected_team_id)
    : expected_team_id_(std::move(expected_team_id)) {}

MessageCommunicationServer::~MessageCommunicationServer() {
    Shutdown();
}

void MessageCommunicationServer::Initialize(const std::string& path) {
    // Binding a local socket fails when the path already exists, so a leftover file is removed
    // first.
    Utilities::File::RemoveFile(path);
    server_ = std::make_shared<SignatureSocketServer>(path, expected_team_id_);
    // The lambda's own shared_ptr keeps the server alive for as long as Start runs.
    server_future_ = std::async(std::launch::async, [server = server_] { server->Start(); });
    AddMessageTranslations();
}

void MessageCommunicationServer::Shutdown() {
    // Covers destruction of an object that was never initialized.
    if (!server_future_.valid()) {
        return;
    }
    // A stop that lands before the server thread runs its loop is lost, so repeat it.
    do {
        server_->Stop();
    } while (server_future_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
}

std::optional<std::shared_ptr<SocketMessage>> MessageCommunicationServer::GetMessage() {
    return server_->GetMessageQueue()->GetMessage();
}

bool MessageCommunicationServer::WaitForMessage() {
    return server_->GetMessageQueue()->WaitForMessage(1000);
}

void MessageCommunicationServer::AddMessageTranslation(unsigned long id, MessageFactory factory) {
    server_->AddMessageTranslation(id, std::move(factory));
}

void MessageCommunicationServer::SendMessage(std::shared_ptr<IMessage> message,
                                             const unsigned long& session_id) {
    server_->SendMessage(std::move(message), session_id);
}

std::optional<uint32_t> MessageCommunicationServer::GetSessionUid(uint64_t session_id) const {
    // Unlike the calls above, this one may come before Initialize and then gives no uid.
    return server_ ? server_->GetSessionUid(session_id) : std::nullopt;
}

}  // namespace Kestrin::Communication
