/*
 * Keeps one client connection to a local socket alive from a background thread. Initialize creates
 * the session and starts ConnectionLoop, which connects, runs the session's io_context_ until a
 * read fails, then backs off and tries again. Messages read there land in the session's queue,
 * where GetMessage and WaitForMessage pick them up on the caller's thread. Shutdown and the loop
 * change io_running_ and io_stopped_ under connection_mutex_, and shutdown_condition_ cuts a
 * backoff short.
 */
#include "messaging/message_communication_client.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/system_error.hpp>

#include "messaging/peer_identity.h"

namespace Kestrin::Communication {
namespace {

constexpr uint32_t kRetryDelayStepMs = 100;
// The last step is taken from 4900, so the delay settles at 5000 ms.
constexpr uint32_t kRetryDelayGrowsUpToMs = 4999;
constexpr unsigned long kMessageWaitMs = 1000;

}  // namespace

SocketClient::SocketClient(const std::string& path)
    : SocketSession(nullptr, std::make_shared<MessageTranslations>()),
      path_(path),
      queue_(std::make_shared<SocketServerMessageQueue>()) {
    SetMessageQueue(queue_);
}

SocketClient::~SocketClient() {
    // The base class holds socket_ and is destroyed after io_context_, so the socket has to go
    // first.
    ResetSocket(nullptr);
}

// Throwing from the read handler carries the failure out of io_context_.run() and into the catch
// in ConnectionLoop.
void SocketClient::OnReadError(const boost::system::error_code&) {
    throw std::runtime_error("Lost connection with server!");
}

void SocketClient::Connect() {
    auto socket = std::make_shared<LocalSocket>(io_context_);
    ResetSocket(socket);
    boost::system::error_code error;
    // Never inherited by the programs the Installer starts: the helper serves no connection
    // another program could hold.
    const int descriptor = OpenPrivateLocalSocket();
    if (descriptor < 0) {
        throw boost::system::system_error(
            boost::system::error_code(errno, boost::system::system_category()), "connect");
    }
    socket->assign(boost::asio::local::stream_protocol(), descriptor, error);
    // A failed assign leaves the descriptor with this function; after a successful one the socket
    // closes it.
    if (error) {
        ::close(descriptor);
        throw boost::system::system_error(error, "connect");
    }
    socket->connect(boost::asio::local::stream_protocol::endpoint(path_), error);
    if (error) {
        throw boost::system::system_error(error, "connect");
    }
    // The read must be pending before run() is called, since an io_context without work returns at
    // once.
    StartRead();
}

void SocketClient::Close() {
    ResetSocket(nullptr);
    // The aborted read's handler holds a pointer that keeps the session alive, so it must run to
    // release it. A stopped context would run nothing until restarted.
    io_context_.restart();
    while (true) {
        try {
            io_context_.poll();
            return;
        } catch (const std::exception&) {
            // The aborted read reports the lost connection; nobody listens any more.
        }
    }
}

MessageCommunicationClient::MessageCommunicationClient(int64_t step_interval_ms,
                                                       int64_t thread_count, int64_t max_tasks,
                                                       int64_t pop_wait_ms, bool use_task_queue)
    : EventServer(step_interval_ms, thread_count, max_tasks, pop_wait_ms, use_task_queue) {}

MessageCommunicationClient::~MessageCommunicationClient() {
    Shutdown();
    Stop();
}

void MessageCommunicationClient::Initialize(const std::string& path) {
    // Started here rather than in the constructor: the event thread calls virtual members, and a
    // derived client is not complete until its own constructor has finished.
    if (!event_thread_started_.exchange(true)) {
        Start();
    }
    session_ = std::make_shared<SocketClient>(path);
    connect_future_ = std::async(std::launch::async, [this] { ConnectionLoop(); });
    AddMessageTranslations();
}

void MessageCommunicationClient::Shutdown() {
    {
        // With the flag cleared under the mutex, the loop either sees it before connecting or has
        // already set io_running_, so the stop below reaches its run().
        std::lock_guard lock(connection_mutex_);
        keep_connecting_ = false;
        if (session_ && session_->io_running_) {
            session_->io_context_.stop();
            session_->io_stopped_ = true;
            session_->io_running_ = false;
        }
    }
    shutdown_condition_.notify_all();
    if (connect_future_.valid()) {
        connect_future_.wait();
    }
    // Close comes after the loop's thread has ended, because both use the socket and io_context_.
    if (session_) {
        session_->Close();
    }
    connected_ = false;
    Stop();
}

std::optional<std::shared_ptr<SocketMessage>> MessageCommunicationClient::GetMessage() {
    // What arrived is handed on even once the connection is gone: a server's last answer often
    // comes just before it closes, and a message held back would also keep WaitForMessage from
    // ever waiting.
    return session_->GetQueue()->GetMessage();
}

// Returns true when the wait timed out and false when a message is queued.
bool MessageCommunicationClient::WaitForMessage() {
    return session_->GetQueue()->WaitForMessage(kMessageWaitMs);
}

void MessageCommunicationClient::AddMessageTranslation(unsigned long id, MessageFactory factory) {
    session_->GetTranslations()->Add(id, std::move(factory));
}

void MessageCommunicationClient::Reconnect() {
    {
        std::lock_guard lock(connection_mutex_);
        reconnect_now_ = true;
        // Disconnecting makes the pending read fail, which ends run(); BackOff then finds
        // reconnect_now_ set and skips the delay.
        if (session_ && connected_) {
            session_->Disconnect();
        }
    }
    shutdown_condition_.notify_all();
}

void MessageCommunicationClient::ConnectionLoop() {
    while (keep_connecting_) {
        try {
            if (session_->io_running_) {
                continue;
            }
            {
                std::lock_guard lock(connection_mutex_);
                if (!keep_connecting_) {
                    break;
                }
                session_->Connect();
                // After a stop, run() would return immediately without this restart.
                if (session_->io_stopped_) {
                    session_->io_context_.restart();
                    session_->io_stopped_ = false;
                }
                session_->io_running_ = true;
                // Called with connection_mutex_ held; an exception from it is handled like a
                // failed connect.
                OnConnected(session_->NativeHandle());
                connected_ = true;
            }
            session_->io_context_.run();
            if (keep_connecting_ && session_->io_running_) {
                // The loop ran out of work without a read error: treat it as a lost link.
                throw std::runtime_error("Lost connection with server!");
            }
        } catch (const std::exception&) {
            // Raised for each failed attempt as well as for a lost link.
            HandleEvent("ce", boost::any());
            connected_ = false;
            {
                std::lock_guard lock(connection_mutex_);
                // Still false when Connect itself threw, as nothing was running then.
                if (session_->io_running_) {
                    session_->io_context_.stop();
                    session_->io_stopped_ = true;
                    session_->io_running_ = false;
                }
            }
            BackOff();
        }
    }
}

// A delay of 0 retries at once and sets 100 ms for the next failure; later ones wait 100, 200, 300
// ms and so on. A reconnect request skips the wait and sets the delay back to 100.
void MessageCommunicationClient::BackOff() {
    if (reconnect_now_.exchange(false)) {
        retry_delay_ms_ = kRetryDelayStepMs;
        return;
    }
    if (retry_delay_ms_ == 0) {
        retry_delay_ms_ = kRetryDelayStepMs;
        return;
    }
    {
        std::unique_lock lock(connection_mutex_);
        shutdown_condition_.wait_for(lock, std::chrono::milliseconds(retry_delay_ms_), [this] {
            return !keep_connecting_.load() || reconnect_now_.load();
        });
        // Clearing the flag here keeps one request from also skipping the next delay.
        if (reconnect_now_.exchange(false)) {
            retry_delay_ms_ = kRetryDelayStepMs;
            return;
        }
    }
    if (retry_delay_ms_ <= kRetryDelayGrowsUpToMs) {
        retry_delay_ms_ += kRetryDelayStepMs;
    }
}

}  // namespace Kestrin::Communication
