#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "foundation/process.h"
#include "messaging/message_communication_client.h"
#include "messaging/message_handler.h"
#include "messaging/messages.h"
#include "messaging/shared_names.h"

namespace Kestrin::ClientInstaller {

// Which socket file is at `path` (device, inode), if any: a helper that starts replaces it.
using SocketFileIdentity = std::pair<uint64_t, uint64_t>;

// The helper at the other end of a connection, as it was when the connection was made.
struct HelperPeer {
    std::optional<SocketFileIdentity> socket;   // the socket file it listened on
    Utilities::Process::ProcessHandle process;  // its process, to see it end
};

// The wire to the privileged helper, as HelperLink uses it.
class IHelperConnection {
  public:
    virtual ~IHelperConnection() = default;

    // Starts connecting in the background, until the helper listens, and handling its replies:
    // `on_acknowledged` runs (on a thread of the connection's) when the helper acknowledges
    // its removal.
    virtual void Start(std::function<void()> on_acknowledged) = 0;
    // Sends while connected; drops the message without notice otherwise. A write failure while
    // connected raises boost::system::system_error ("write: ...").
    virtual void Send(std::shared_ptr<Communication::IMessage> message) = 0;
    virtual bool IsConnected() const = 0;
    // Drops the connection and connects anew at once: another helper took over the socket.
    virtual void Reconnect() = 0;
    // Where the helper listens.
    virtual std::string SocketPath() const = 0;
    // The helper of the last connection made, also after it was lost; nothing when not known.
    virtual std::optional<HelperPeer> Peer() const { return std::nullopt; }
};

// The Installer's end of the helper's socket "/var/kviucss": connects in the background until
// the helper listens, and accepts only the uninstall acknowledgement, which its handler thread
// reports.
class HelperSocketCommunication : public Communication::MessageCommunicationClient,
                                  public IHelperConnection {
  public:
    // `path`: the helper's socket; another one only in tests.
    explicit HelperSocketCommunication(
        std::string path = Shared::kInstallerToHelperCommandConnectionString);
    ~HelperSocketCommunication() override;

    void AddMessageTranslations() override;

    void Start(std::function<void()> on_acknowledged) override;
    void Send(std::shared_ptr<Communication::IMessage> message) override;
    bool IsConnected() const override { return connected_; }
    void Reconnect() override { MessageCommunicationClient::Reconnect(); }
    std::string SocketPath() const override { return path_; }
    std::optional<HelperPeer> Peer() const override;

  protected:
    void OnConnected(int socket) override;

  private:
    const std::string path_;
    mutable std::mutex peer_mutex_;
    std::optional<HelperPeer> peer_;
    std::shared_ptr<Communication::MessageHandler> handler_;
};

// Turns the helper's acknowledgement (35) into a call of `on_acknowledged`; drops anything else.
class HelperMessageHandler : public Communication::MessageHandler {
  public:
    explicit HelperMessageHandler(std::function<void()> on_acknowledged);

    void OnMessageProcessed(std::shared_ptr<Communication::IMessage> message) override;

  private:
    std::function<void()> on_acknowledged_;
};

std::optional<SocketFileIdentity> GetSocketFileIdentity(const std::string& path);

// Waits until a socket other than `previous` is at `path`: a newly started helper listens.
// False when none appeared within `timeout`.
bool WaitForNewSocketFile(const std::string& path,
                          const std::optional<SocketFileIdentity>& previous,
                          std::chrono::milliseconds timeout);

}  // namespace Kestrin::ClientInstaller
