#pragma once

// The Installer's endpoint. Derive, register the accepted replies in AddMessageTranslations(),
// then:
//
//   auto endpoint = std::make_shared<HelperSocketCommunication>();  // event server 100,1,10,1000
//   endpoint->Initialize(socket_path);   // connects in the background, retrying forever
//   if (endpoint->connected_) endpoint->session_->SendMessage(request);
//
// Every failed or lost connection raises the event "ce" and backs off 100, 200, ... up to
// 5000 ms; the delay is never reset.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "foundation/event_server.h"
#include "messaging/message_communication.h"
#include "messaging/socket_session.h"

namespace Kestrin::Communication {

class SocketClient : public SocketSession {
  public:
    explicit SocketClient(const std::string& path);
    // The socket must go before the I/O context it was made on.
    ~SocketClient() override;

    // Ends the connection's I/O loop with "Lost connection with server!".
    void OnReadError(const boost::system::error_code& error) override;

    // Connects a new socket to path_ (throws boost::system::system_error "connect") and arms
    // the first read.
    void Connect();
    // Closes the connection for good once nothing runs the I/O context any more; the read it
    // had pending, which holds this session, is let go too.
    void Close();
    std::shared_ptr<SocketServerMessageQueue> GetQueue() const { return queue_; }
    // The connected socket's descriptor; -1 before the first connection.
    int NativeHandle() const { return socket_ ? socket_->native_handle() : -1; }

    boost::asio::io_context io_context_;
    std::atomic<bool> io_running_{false};
    std::atomic<bool> io_stopped_{false};
    std::string path_;

  private:
    std::shared_ptr<SocketServerMessageQueue> queue_;
};

class MessageCommunicationClient : public IMessageCommunication, public Events::EventServer {
  public:
    // The event-server parameters; the event server starts with `Initialize`.
    MessageCommunicationClient(int64_t step_interval_ms, int64_t thread_count, int64_t max_tasks,
                               int64_t pop_wait_ms, bool use_task_queue = true);
    ~MessageCommunicationClient() override;

    void Initialize(const std::string& path) override;
    void Shutdown() override;
    std::optional<std::shared_ptr<SocketMessage>> GetMessage() override;
    bool WaitForMessage() override;
    void AddMessageTranslation(unsigned long id, MessageFactory factory) override;

    // Drops the current connection, if any, and connects anew at once: for when another server
    // has taken over the socket path. The back-off starts again from its first step.
    void Reconnect();

    std::shared_ptr<SocketClient> session_;
    std::future<void> connect_future_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> keep_connecting_{true};
    uint32_t retry_delay_ms_ = 100;

  protected:
    // A connection was just made on `socket` (the connection thread, before any read).
    virtual void OnConnected(int socket) {}

  private:
    void ConnectionLoop();
    void BackOff();

    // Orders the loop's start of an I/O run against Shutdown()'s stop of it, and lets
    // Shutdown() cut a back-off pause short.
    std::mutex connection_mutex_;
    std::condition_variable shutdown_condition_;
    std::atomic<bool> reconnect_now_{false};
    std::atomic<bool> event_thread_started_{false};
};

}  // namespace Kestrin::Communication
