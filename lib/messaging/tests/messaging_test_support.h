/*
 * Gives the messaging tests both ends of a local socket: a server that can decode the request
 * messages, and a bare client that writes and reads bytes with no framing of its own. Tests build
 * frames with FilesFrame or Frame, send them through RawPeer and collect the decoded messages with
 * Receive. The server has to be initialized on a path before a RawPeer is made for it, because the
 * peer connects in its constructor.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/framing.h"
#include "messaging/message_communication_server.h"
#include "test_support/files.h"

namespace Kestrin::Communication::Testing {

using Kestrin::Testing::TempDir;

// The helper's side as the InstallHelper registers it.
class RequestServer : public MessageCommunicationServer {
  public:
    explicit RequestServer(std::string team = "") : MessageCommunicationServer(std::move(team)) {}
    // The response, 35, is left out, so a test can send it as a well-formed frame that this server
    // has no translation for.
    void AddMessageTranslations() override {
        AddMessageTranslation(31, MakeMessageFactory<RootInstallFilesMessage>());
        AddMessageTranslation(32, MakeMessageFactory<RootInstallDaemonsMessage>());
        AddMessageTranslation(33, MakeMessageFactory<RootInstallKextMessage>());
        AddMessageTranslation(34, MakeMessageFactory<RootUninstallHelperMessage>());
        AddMessageTranslation(65, MakeMessageFactory<RootInstallAppAgentMessage>());
    }
};

// Messages the endpoint receives within `timeout`, stopping at `count`.
inline std::vector<std::shared_ptr<SocketMessage>> Receive(
    IMessageCommunication& endpoint, std::size_t count,
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::vector<std::shared_ptr<SocketMessage>> received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (auto message = endpoint.GetMessage()) {
            received.push_back(*message);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return received;
}

// A peer that writes raw bytes.
class RawPeer {
  public:
    explicit RawPeer(const std::string& path) : socket_(io_) {
        socket_.connect(boost::asio::local::stream_protocol::endpoint(path));
    }
    // Blocks until all bytes are handed over and throws if the connection fails first.
    void Write(const std::string& bytes) {
        boost::asio::write(socket_, boost::asio::buffer(bytes));
    }
    // Has no time limit: it blocks until `size` bytes have come, and throws if the connection ends
    // sooner.
    std::string ReadExactly(std::size_t size) {
        std::string bytes(size, '\0');
        boost::asio::read(socket_, boost::asio::buffer(bytes));
        return bytes;
    }
    // True when the other side closed the connection within `timeout`.
    bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const int fd = socket_.native_handle();
        // Splits the milliseconds into seconds and microseconds: 1500 gives 1 and 500000. A
        // timeout of 0 would mean no limit at all to the socket, and the setting stays in force
        // for later reads.
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char byte;
        const auto received = ::recv(fd, &byte, 1, 0);
        // A read of 0 is an orderly close, and a reset can come instead when the server closes
        // with bytes still unread. A timeout gives another error and so false. Arriving data also
        // gives false, and its first byte is consumed.
        return received == 0 || (received < 0 && errno == ECONNRESET);
    }

  private:
    // Declared before the socket, which is built from it and has to be destroyed first.
    boost::asio::io_context io_;
    boost::asio::local::stream_protocol::socket socket_;
};

inline std::string FilesFrame(const std::string& path) {
    RootInstallFilesMessage message;
    message.path_ = path;
    return BuildFrame(message);
}

template <class Message>
std::string Frame() {
    Message message;
    return BuildFrame(message);
}

}  // namespace Kestrin::Communication::Testing
