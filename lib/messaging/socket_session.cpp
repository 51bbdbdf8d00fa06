/*
 * Reads delimited frames from a local socket in an endless chain: StartRead waits for a delimiter,
 * HandleRead turns the frame into a message for the queue and calls StartRead again. An error ends
 * the chain through OnReadError. Sending is synchronous and may come from other threads, so
 * send_mutex_ covers writes, shutdown and replacement of the socket.
 */
#include "messaging/socket_session.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/logging.h"

namespace Kestrin::Communication {

SocketSession::SocketSession(std::shared_ptr<LocalSocket> socket,
                             std::shared_ptr<MessageTranslations> translations)
    : socket_(std::move(socket)), translations_(std::move(translations)) {}

void SocketSession::HandleRead(const boost::system::error_code& error,
                               const std::size_t& bytes_transferred) {
    if (error) {
        OnReadError(error);
        return;
    }
    // The count runs through the delimiter; the buffer may already hold bytes of later frames,
    // which the next StartRead finds first.
    ReadOneFrame(
        read_buffer_, bytes_transferred,
        [this](std::shared_ptr<SocketMessageWrapper> wrapper) { return TranslateMessage(wrapper); },
        [this](std::shared_ptr<IMessage> message) { message_queue_->AddMessage(message); },
        [](const std::string& line) { Logging::log(line); });
    StartRead();
}

void SocketSession::HandleWrite(const boost::system::error_code&, const std::size_t&) {}

void SocketSession::SendMessage(std::shared_ptr<IMessage> message) {
    const std::string frame = BuildFrame(*message);
    boost::system::error_code error;
    {
        // Keeps frames of concurrent senders from mixing, as one write may take several system
        // calls.
        std::lock_guard lock(send_mutex_);
        if (socket_) {
            boost::asio::write(*socket_, boost::asio::buffer(frame), error);
        } else {
            error = boost::asio::error::not_connected;
        }
    }
    if (error) {
        throw boost::system::system_error(error, "write");
    }
}

std::shared_ptr<IMessage> SocketSession::TranslateMessage(
    std::shared_ptr<SocketMessageWrapper> wrapper) {
    if (!translations_) {
        return nullptr;
    }
    return TranslateEnvelope(*translations_, *wrapper);
}

void SocketSession::OnReadError(const boost::system::error_code&) {}

void SocketSession::SetMessageQueue(std::shared_ptr<IMessageQueue> queue) {
    message_queue_ = std::move(queue);
}

void SocketSession::StartRead() {
    boost::asio::async_read_until(
        *socket_, read_buffer_, kMessageDelimiter,
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
            self->HandleRead(error, bytes);
        });
}

void SocketSession::ResetSocket(std::shared_ptr<LocalSocket> socket) {
    std::lock_guard lock(send_mutex_);
    socket_ = std::move(socket);
    // Half a frame from the old connection must not be joined to the new one's first bytes.
    read_buffer_.consume(read_buffer_.size());
}

void SocketSession::Disconnect() {
    std::lock_guard lock(send_mutex_);
    if (socket_) {
        boost::system::error_code ignored;
        // Ends a pending read and makes later sends throw, while the socket object stays in place.
        socket_->shutdown(LocalSocket::shutdown_both, ignored);
    }
}

}  // namespace Kestrin::Communication
