#include "messaging/socket_server.h"

#include <filesystem>
#include <vector>

#include <boost/system/system_error.hpp>

#include "foundation/code_signature.h"

namespace Kestrin::Communication {
namespace {

constexpr int kListenBacklog = 128;

void ThrowOnError(const boost::system::error_code& error, const char* step) {
    if (error) {
        throw boost::system::system_error(error, step);
    }
}

}  // namespace

std::atomic<uint64_t> SocketServerSession::kGlobalSessionId{0};

SocketServerSession::SocketServerSession(boost::asio::io_context& io_context,
                                         std::shared_ptr<MessageTranslations> translations,
                                         CloseCallback on_close)
    : SocketSession(std::make_shared<LocalSocket>(io_context), std::move(translations)),
      session_id_(++kGlobalSessionId),
      on_close_(std::move(on_close)) {}

void SocketServerSession::Start(std::shared_ptr<IMessageQueue> queue) {
    SetMessageQueue(std::move(queue));
    active_ = true;
    StartRead();
}

void SocketServerSession::SendMessage(std::shared_ptr<IMessage> message) {
    SocketSession::SendMessage(std::move(message));
}

std::shared_ptr<IMessage> SocketServerSession::TranslateMessage(
    std::shared_ptr<SocketMessageWrapper> wrapper) {
    auto message = SocketSession::TranslateMessage(std::move(wrapper));
    if (message) {
        message->set_sender_id(session_id_);
    }
    return message;
}

void SocketServerSession::OnReadError(const boost::system::error_code&) {
    boost::system::error_code error;
    socket_->cancel(error);
    ThrowOnError(error, "cancel");
    active_ = false;
    if (on_close_) {
        on_close_(this);
    }
}

SocketServer::SocketServer(const std::string& path)
    : acceptor_(io_context_),
      message_queue_(std::make_shared<SocketServerMessageQueue>()),
      translations_(std::make_shared<MessageTranslations>()),
      path_(path) {
    const boost::asio::local::stream_protocol::endpoint endpoint(path);
    boost::system::error_code error;
    acceptor_.open(endpoint.protocol(), error);
    ThrowOnError(error, "open");
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
    ThrowOnError(error, "set_option");
    acceptor_.bind(endpoint, error);
    ThrowOnError(error, "bind");
    acceptor_.listen(kListenBacklog, error);
    ThrowOnError(error, "listen");
}

void SocketServer::Start() {
    using std::filesystem::perms;
    std::filesystem::permissions(
        path_, perms::owner_read | perms::owner_write | perms::others_read | perms::others_write);
    if (stopped_) {
        io_context_.restart();
        stopped_ = false;
    }
    if (running_) {
        return;
    }
    StartAccept();
    running_ = true;
    io_context_.run();
}

void SocketServer::Stop() {
    if (running_) {
        io_context_.stop();
        stopped_ = true;
    }
}

void SocketServer::StartAccept() {
    std::weak_ptr<SocketServer> weak_server = weak_from_this();
    auto session = std::make_shared<SocketServerSession>(
        io_context_, translations_, [weak_server](SocketServerSession* closed) {
            if (auto server = weak_server.lock()) {
                std::lock_guard lock(server->sessions_mutex_);
                server->sessions_.erase(closed->get_session_id());
            }
        });
    acceptor_.async_accept(*session->get_socket(),
                           [weak_server, session](const boost::system::error_code& error) {
                               if (auto server = weak_server.lock()) {
                                   server->HandleAccept(session, error);
                               }
                           });
}

void SocketServer::HandleAccept(std::shared_ptr<IServerSession> session,
                                const boost::system::error_code& error) {
    if (!error && VerifyConnection(session)) {
        session->Start(message_queue_);
        std::lock_guard lock(sessions_mutex_);
        sessions_[session->get_session_id()] = session;
    }
    StartAccept();
}

std::shared_ptr<IServerSession> SocketServer::FindSession(uint64_t session_id) {
    std::lock_guard lock(sessions_mutex_);
    const auto found = sessions_.find(session_id);
    return found == sessions_.end() ? nullptr : found->second;
}

void SocketServer::SendMessage(std::shared_ptr<IMessage> message, const unsigned long& session_id) {
    if (auto session = FindSession(session_id)) {
        session->SendMessage(std::move(message));
    }
}

void SocketServer::BroadcastMessage(std::shared_ptr<IMessage> message) {
    std::vector<std::shared_ptr<IServerSession>> sessions;
    {
        std::lock_guard lock(sessions_mutex_);
        for (const auto& [id, session] : sessions_) {
            sessions.push_back(session);
        }
    }
    for (const auto& session : sessions) {
        session->SendMessage(message);
    }
}

void SocketServer::AddMessageTranslation(unsigned long id, MessageFactory factory) {
    translations_->Add(id, std::move(factory));
}

SignatureSocketServer::SignatureSocketServer(const std::string& path, std::string expected_team_id)
    : SocketServer(path), expected_team_id_(std::move(expected_team_id)) {}

bool SignatureSocketServer::VerifyConnection(std::shared_ptr<IServerSession> session) {
    if (expected_team_id_.empty()) {
        return true;
    }
    try {
        const auto team_id = Utilities::File::GetPeerSignatureTeamId(*session->get_socket());
        return team_id.has_value() && *team_id == expected_team_id_;
    } catch (...) {
        return false;
    }
}

}  // namespace Kestrin::Communication
