#pragma once

// One connected local stream socket: an asynchronous read-until-delimiter that turns frames
// into messages on a queue, and whole-frame blocking writes from any thread.

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include "messaging/framing.h"
#include "messaging/message_queue.h"
#include "messaging/messages.h"

namespace Kestrin::Communication {

using LocalSocket = boost::asio::local::stream_protocol::socket;

class SocketSession : public std::enable_shared_from_this<SocketSession> {
  public:
    SocketSession(std::shared_ptr<LocalSocket> socket,
                  std::shared_ptr<MessageTranslations> translations);
    virtual ~SocketSession() = default;

    virtual void HandleRead(const boost::system::error_code& error,
                            const std::size_t& bytes_transferred);
    virtual void HandleWrite(const boost::system::error_code& error, const std::size_t& bytes);
    // Throws boost::system::system_error ("write: ...") when the frame cannot be written.
    virtual void SendMessage(std::shared_ptr<IMessage> message);
    virtual std::shared_ptr<IMessage> TranslateMessage(
        std::shared_ptr<SocketMessageWrapper> wrapper);
    virtual void OnReadError(const boost::system::error_code& error);

    void SetMessageQueue(std::shared_ptr<IMessageQueue> queue);
    std::shared_ptr<MessageTranslations> GetTranslations() const { return translations_; }

    // Shuts the connection down from any thread; the pending read then fails as for a lost
    // link.
    void Disconnect();

  protected:
    // Arms the next read-until-delimiter; the bound pointer keeps the session alive.
    void StartRead();
    // Replaces the socket for a new connection and forgets bytes of the previous one.
    void ResetSocket(std::shared_ptr<LocalSocket> socket);

    std::shared_ptr<LocalSocket> socket_;
    std::shared_ptr<MessageTranslations> translations_;
    std::shared_ptr<IMessageQueue> message_queue_;
    boost::asio::streambuf read_buffer_{kMaxReceiveBufferSize};
    std::mutex send_mutex_;
};

}  // namespace Kestrin::Communication
