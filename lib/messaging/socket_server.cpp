/*
 * Listens on a Unix domain socket and runs a session for each accepted peer, putting every
 * session's translated messages into one shared queue. Accepting, reading and session start-up run
 * as handlers on the thread that called Start, while the maps that other threads query sit behind
 * sessions_mutex_. SignatureSocketServer puts a check of the peer between accept and session
 * start: the check runs on a judge thread, and its result is posted back to the I/O thread. Each
 * peer under that check holds a slot from Admit until it is refused or its session closes.
 */
#include "messaging/socket_server.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/logging.h"

namespace Kestrin::Communication {
namespace {

// Connections the kernel may hold between two accepts; peers can already queue here once the
// constructor returns, before Start.
constexpr int kListenBacklog = 128;
// How long accepting pauses after a failed accept.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Session users remembered after their sessions closed.
constexpr size_t kRememberedSessions = 4096;
// Threads that judge peers, and peers that may wait for them.
constexpr size_t kJudgeThreads = 2;
constexpr size_t kMaxWaitingPeers = 16;

void ThrowOnError(const boost::system::error_code& error, const char* step) {
    if (error) {
        throw boost::system::system_error(error, step);
    }
}

}  // namespace

// Shared by all servers in the process and incremented before use, so the first session gets id 1.
std::atomic<uint64_t> SocketServerSession::kGlobalSessionId{0};

SocketServerSession::SocketServerSession(boost::asio::io_context& io_context,
                                         std::shared_ptr<MessageTranslations> translations,
                                         CloseCallback on_close)
    : SocketSession(std::make_shared<LocalSocket>(io_context), std::move(translations)),
      session_id_(++kGlobalSessionId),
      on_close_(std::move(on_close)) {}

// The queue must be set before the first read, because HandleRead passes messages to it without a
// null check.
void SocketServerSession::Start(std::shared_ptr<IMessageQueue> queue) {
    SetMessageQueue(std::move(queue));
    active_ = true;
    StartRead();
}

void SocketServerSession::SendMessage(std::shared_ptr<IMessage> message) {
    SocketSession::SendMessage(std::move(message));
}

// Runs for every frame read. A message the base class cannot translate is dropped before the peer
// is looked at again. Without a peer_ (no team id configured) there is nothing to recheck.
std::shared_ptr<IMessage> SocketServerSession::TranslateMessage(
    std::shared_ptr<SocketMessageWrapper> wrapper) {
    auto message = SocketSession::TranslateMessage(std::move(wrapper));
    if (!message) {
        return nullptr;
    }
    std::string reason;
    if (peer_ && (refused_ || !peer_->StillAdmitted(&reason))) {
        if (!refused_) {
            Logging::log("Socket peer refused on session ", std::to_string(session_id_), ": ",
                         reason);
        }
        // Stays set, so frames already waiting in the read buffer are dropped too and the refusal
        // is logged once. The shutdown makes a later read fail, and OnReadError then closes the
        // session the usual way.
        refused_ = true;
        boost::system::error_code ignored;
        socket_->shutdown(LocalSocket::shutdown_both, ignored);
        return nullptr;
    }
    // Overwrites whatever the message carried, so a reply addressed to the sender id reaches the
    // session the message came from.
    message->set_sender_id(session_id_);
    return message;
}

// Call before the session starts reading; otherwise its first messages would skip the recheck in
// TranslateMessage.
void SocketServerSession::SetPeer(std::shared_ptr<AdmittedPeer> peer, uint32_t uid) {
    peer_ = std::move(peer);
    peer_uid_ = uid;
}

// No new read is started after this, so the callback is the session's last step: the server drops
// its reference, and the read handler still running keeps the object alive until it returns.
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
    // Creates the socket file and fails if the path already exists, so an old file has to be gone
    // before construction.
    acceptor_.bind(endpoint, error);
    ThrowOnError(error, "bind");
    acceptor_.listen(kListenBacklog, error);
    ThrowOnError(error, "listen");
}

void SocketServer::Start() {
    using std::filesystem::perms;
    // Replaces the file's mode with 0606; the file exists because the constructor bound it.
    std::filesystem::permissions(
        path_, perms::owner_read | perms::owner_write | perms::others_read | perms::others_write);
    if (stopped_) {
        io_context_.restart();
        stopped_ = false;
    }
    if (running_) {
        return;
    }
    // Pending work must exist before run(), which returns at once when there is none.
    StartAccept();
    running_ = true;
    // Blocks the caller until Stop, and this thread executes the handlers.
    io_context_.run();
}

void SocketServer::Stop() {
    if (running_) {
        io_context_.stop();
        stopped_ = true;
    }
}

// Needs a server owned by a shared_ptr: otherwise the weak pointer is empty and accepted peers are
// ignored. The handlers hold it weakly because they are stored in the server's own io_context_,
// where a strong reference would keep the server alive forever. The session is created first since
// async_accept fills its socket.
void SocketServer::StartAccept() {
    std::weak_ptr<SocketServer> weak_server = weak_from_this();
    auto session = std::make_shared<SocketServerSession>(
        io_context_, translations_, [weak_server](SocketServerSession* closed) {
            if (auto server = weak_server.lock()) {
                server->OnSessionClosed(closed);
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
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        std::weak_ptr<SocketServer> weak_server = weak_from_this();
        // When descriptors run out, the connection stays in the backlog and an immediate retry
        // would fail again at once. Waiting 100 ms limits this to about ten tries a second.
        accept_pause_.expires_after(kAcceptPause);
        accept_pause_.async_wait([weak_server](const boost::system::error_code& cancelled) {
            auto server = weak_server.lock();
            if (!cancelled && server) {
                server->StartAccept();
            }
        });
        return;
    }
    Admit(session);
    StartAccept();
}

// Returning without starting the session refuses the peer: no one else owns the session, so its
// socket closes when the accept handler is done.
void SocketServer::Admit(std::shared_ptr<IServerSession> session) {
    if (!VerifyConnection(session)) {
        return;
    }
    try {
        StartSession(session, GetPeerCredentials(session->get_socket()->native_handle()));
    } catch (const std::exception&) {
        // The peer is gone already.
    }
}

void SocketServer::StartSession(std::shared_ptr<IServerSession> session,
                                const PeerCredentials& peer) {
    // This runs inside an I/O handler, so the first read cannot be handled before the session is
    // in the map below.
    session->Start(message_queue_);
    std::lock_guard lock(sessions_mutex_);
    sessions_[session->get_session_id()] = session;
    // Kept when the session closes, so GetSessionUid can still answer for messages that waited in
    // the queue longer than their session lived.
    session_uids_[session->get_session_id()] = peer.uid;
    if (served_.size() < kRememberedSessions) {
        served_.insert(peer.pid);
    }
    served_any_ = true;
    while (session_uids_.size() > kRememberedSessions) {
        session_uids_.erase(session_uids_.begin());
    }
}

void SocketServer::OnSessionClosed(SocketServerSession* session) {
    std::lock_guard lock(sessions_mutex_);
    sessions_.erase(session->get_session_id());
}

// Without a pid, answers whether anybody was served at all.
bool SocketServer::HasServed(std::optional<int64_t> pid) {
    std::lock_guard lock(sessions_mutex_);
    return pid ? served_.count(*pid) > 0 : served_any_;
}

std::optional<uint32_t> SocketServer::GetSessionUid(uint64_t session_id) {
    std::lock_guard lock(sessions_mutex_);
    const auto found = session_uids_.find(session_id);
    return found == session_uids_.end() ? std::nullopt : std::optional(found->second);
}

std::shared_ptr<IServerSession> SocketServer::FindSession(uint64_t session_id) {
    std::lock_guard lock(sessions_mutex_);
    const auto found = sessions_.find(session_id);
    return found == sessions_.end() ? nullptr : found->second;
}

void SocketServer::SendMessage(std::shared_ptr<IMessage> message, const unsigned long& session_id) {
    // A session that has closed meanwhile is skipped silently; the shared pointer keeps a found
    // one alive during the write.
    if (auto session = FindSession(session_id)) {
        session->SendMessage(std::move(message));
    }
}

void SocketServer::BroadcastMessage(std::shared_ptr<IMessage> message) {
    // Copied so that the blocking writes happen outside the lock; a session that closes meanwhile
    // stays valid through its copy.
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

// A few threads that run jobs in arrival order; a job that does not fit is refused.
class SignatureSocketServer::Judges {
  public:
    Judges() {
        for (size_t i = 0; i < kJudgeThreads; ++i) {
            threads_.emplace_back([this] { Run(); });
        }
    }

    // Jobs still waiting are discarded without running; a job already running is waited for.
    ~Judges() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    bool Submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            // Jobs being run are no longer in the deque: with both threads busy, 16 more can wait,
            // 18 in all, and the next is refused.
            if (jobs_.size() >= kMaxWaitingPeers) {
                return false;
            }
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

  private:
    void Run() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so a slow check holds up neither Submit nor the other thread.
            job();
        }
    }

    // Guards jobs_ and stopping_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

SignatureSocketServer::SignatureSocketServer(const std::string& path, std::string expected_team_id)
    : SocketServer(path),
      expected_team_id_(std::move(expected_team_id)),
      judges_(std::make_unique<Judges>()) {}

// The judges finish before the I/O context they post to goes away.
SignatureSocketServer::~SignatureSocketServer() {
    judges_.reset();
}

bool SignatureSocketServer::VerifyConnection(std::shared_ptr<IServerSession> session) {
    return expected_team_id_.empty() || AdmittedPeer::Admit(session->get_socket()->native_handle(),
                                                            expected_team_id_, nullptr) != nullptr;
}

// Runs on the I/O thread and must not block it, so the signature check goes to a judge. The job
// holds the session, which keeps the socket open while it waits.
void SignatureSocketServer::Admit(std::shared_ptr<IServerSession> session) {
    if (expected_team_id_.empty()) {
        SocketServer::Admit(session);
        return;
    }
    auto server_session = std::dynamic_pointer_cast<SocketServerSession>(session);
    PeerCredentials credentials;
    try {
        credentials = GetPeerCredentials(session->get_socket()->native_handle());
    } catch (const std::exception&) {
        return;
    }
    const uint32_t uid = credentials.uid;
    if (!server_session || peers_ >= kMaxPeers || peers_per_user_[uid] >= kMaxPeersPerUser) {
        return;
    }
    // Taken before queueing, so peers waiting for a judge count against both limits. Every slot is
    // given back once: here if the queue is full, in the posted handler if the peer is refused, or
    // in OnSessionClosed.
    ++peers_;
    ++peers_per_user_[uid];
    const auto pid = credentials.pid;
    const bool queued = judges_->Submit([this, server_session, uid, pid] {
        auto peer = AdmittedPeer::Admit(server_session->get_socket()->native_handle(),
                                        expected_team_id_, nullptr);
        // A refused peer leaves no line: anybody may connect, as often as they like.
        if (peer) {
            Logging::log("Socket peer admitted on session ",
                         std::to_string(server_session->get_session_id()), " (process ",
                         std::to_string(pid), ", user ", std::to_string(uid), ")");
        }
        // The slot counters have no lock, so they are changed on the I/O thread and not here on
        // the judge's.
        boost::asio::post(io_context_, [this, server_session, uid, pid, peer] {
            if (!peer) {
                Release(uid);
                return;
            }
            server_session->SetPeer(peer, uid);
            StartSession(server_session, {pid, uid});
        });
    });
    if (!queued) {
        Release(uid);
    }
}

void SignatureSocketServer::OnSessionClosed(SocketServerSession* session) {
    SocketServer::OnSessionClosed(session);
    // Set by SetPeer alone, so sessions started without a check, which took no slot, release none.
    if (const auto uid = session->peer_uid()) {
        Release(*uid);
    }
}

// Call once per slot taken. Users without peers are erased: a count going from 1 to 0 leaves no
// entry behind.
void SignatureSocketServer::Release(uint32_t uid) {
    --peers_;
    if (--peers_per_user_[uid] == 0) {
        peers_per_user_.erase(uid);
    }
}

}  // namespace Kestrin::Communication
