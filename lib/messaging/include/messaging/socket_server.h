#pragma once

// The listening side: one local stream socket path, one session per admitted peer, one
// queue for every session's messages. Run Start() on a thread of its own; Stop() ends it.
// A failed accept (for example when the process is out of descriptors) pauses accepting for a
// moment instead of spinning.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "messaging/message_queue.h"
#include "messaging/messages.h"
#include "messaging/peer_identity.h"
#include "messaging/socket_session.h"

namespace Kestrin::Communication {

class IServerSession {
  public:
    virtual void Start(std::shared_ptr<IMessageQueue> queue) = 0;
    virtual void SendMessage(std::shared_ptr<IMessage> message) = 0;
    virtual uint64_t get_session_id() = 0;
    virtual std::shared_ptr<LocalSocket> get_socket() const = 0;
    virtual ~IServerSession() = default;
};

class IServer {
  public:
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void SendMessage(std::shared_ptr<IMessage> message,
                             const unsigned long& session_id) = 0;
    virtual void BroadcastMessage(std::shared_ptr<IMessage> message) = 0;
    virtual std::shared_ptr<IMessageQueue> GetMessageQueue() = 0;
    virtual void HandleAccept(std::shared_ptr<IServerSession> session,
                              const boost::system::error_code& error) = 0;
    virtual bool VerifyConnection(std::shared_ptr<IServerSession> session) = 0;
    virtual ~IServer() = default;
};

class SocketServerSession : public IServerSession, public SocketSession {
  public:
    using CloseCallback = std::function<void(SocketServerSession*)>;

    SocketServerSession(boost::asio::io_context& io_context,
                        std::shared_ptr<MessageTranslations> translations, CloseCallback on_close);

    void Start(std::shared_ptr<IMessageQueue> queue) override;
    void SendMessage(std::shared_ptr<IMessage> message) override;
    uint64_t get_session_id() override { return session_id_; }
    std::shared_ptr<LocalSocket> get_socket() const override { return socket_; }

    // Stamps the message with this session's identifier. With an admitted peer, a message is
    // taken only while the peer is still admitted; otherwise it is dropped, logged, and the
    // connection is closed.
    std::shared_ptr<IMessage> TranslateMessage(
        std::shared_ptr<SocketMessageWrapper> wrapper) override;
    void OnReadError(const boost::system::error_code& error) override;

    // Set on the server thread before Start(); the peer's user is counted while it is set.
    void SetPeer(std::shared_ptr<AdmittedPeer> peer, uint32_t uid);
    std::optional<uint32_t> peer_uid() const { return peer_uid_; }

    // Incremented on the server thread only, once per accepted connection.
    static std::atomic<uint64_t> kGlobalSessionId;

  private:
    uint64_t session_id_;
    std::atomic<bool> active_{false};
    CloseCallback on_close_;
    std::shared_ptr<AdmittedPeer> peer_;
    std::optional<uint32_t> peer_uid_;
    bool refused_ = false;
};

class SocketServer : public IServer, public std::enable_shared_from_this<SocketServer> {
  public:
    // Binds and listens; throws boost::system::system_error ("open", "set_option", "bind",
    // "listen").
    explicit SocketServer(const std::string& path);

    void Start() override;
    void Stop() override;
    // Sends nothing when no open session has that identifier.
    void SendMessage(std::shared_ptr<IMessage> message, const unsigned long& session_id) override;
    void BroadcastMessage(std::shared_ptr<IMessage> message) override;
    std::shared_ptr<IMessageQueue> GetMessageQueue() override { return message_queue_; }
    void HandleAccept(std::shared_ptr<IServerSession> session,
                      const boost::system::error_code& error) override;
    bool VerifyConnection(std::shared_ptr<IServerSession> session) override { return true; }

    void AddMessageTranslation(unsigned long id, MessageFactory factory);

    // The user of the peer that opened the session, also after it closed; nothing for a
    // session that was never admitted.
    std::optional<uint32_t> GetSessionUid(uint64_t session_id);
    // Whether a session was ever opened for an admitted peer: for the process `pid`, or for any.
    bool HasServed(std::optional<int64_t> pid = std::nullopt);

  protected:
    void StartAccept();
    std::shared_ptr<IServerSession> FindSession(uint64_t session_id);
    // Decides on an accepted connection; by default at once, with VerifyConnection().
    virtual void Admit(std::shared_ptr<IServerSession> session);
    // Starts serving an admitted session (server thread).
    void StartSession(std::shared_ptr<IServerSession> session, const PeerCredentials& peer);
    virtual void OnSessionClosed(SocketServerSession* session);

    boost::asio::io_context io_context_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::shared_ptr<SocketServerMessageQueue> message_queue_;
    // Changed on the server thread; read by senders on other threads.
    std::map<uint64_t, std::shared_ptr<IServerSession>> sessions_;
    std::mutex sessions_mutex_;
    std::shared_ptr<MessageTranslations> translations_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    std::string path_;
    boost::asio::steady_timer accept_pause_{io_context_};
    // Users of sessions by identifier, kept after they close; the oldest go first.
    std::map<uint64_t, uint32_t> session_uids_;
    // Processes of admitted peers (the first few thousand).
    std::set<int64_t> served_;
    bool served_any_ = false;
};

// Admits only peers that AdmittedPeer admits for the expected team, and checks them again on
// every message; an empty team admits every peer. Peers are judged on a small pool of worker
// threads, so that a slow peer never holds up accepting or serving others, and a user can have
// only a few connections waiting or open at once.
class SignatureSocketServer : public SocketServer {
  public:
    SignatureSocketServer(const std::string& path, std::string expected_team_id);
    ~SignatureSocketServer() override;

    bool VerifyConnection(std::shared_ptr<IServerSession> session) override;

    static constexpr size_t kMaxPeersPerUser = 8;
    static constexpr size_t kMaxPeers = 64;

  protected:
    void Admit(std::shared_ptr<IServerSession> session) override;
    void OnSessionClosed(SocketServerSession* session) override;
    void Release(uint32_t uid);

    std::string expected_team_id_;
    // Connections per user, waiting or open; changed on the server thread only.
    std::map<uint32_t, size_t> peers_per_user_;
    size_t peers_ = 0;
    class Judges;
    std::unique_ptr<Judges> judges_;
};

}  // namespace Kestrin::Communication
