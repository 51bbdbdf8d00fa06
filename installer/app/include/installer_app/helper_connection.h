#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "messaging/message_communication_client.h"
#include "messaging/message_handler.h"
#include "messaging/messages.h"

namespace Kestrin::ClientInstaller {

struct Context;

// What the states need of the privileged helper. Requests are fire and forget: while the
// helper is not connected they are dropped without notice.
class IHelperConnection {
  public:
    virtual ~IHelperConnection() = default;

    // Sends one install request (its path_ is the staging directory). A write failure while
    // connected raises boost::system::system_error ("write: ...").
    virtual void SendInstallRequest(std::shared_ptr<Communication::PathMessage> request) = 0;
    // Asks the helper to acknowledge and remove itself.
    virtual void UninstallHelper() = 0;
    virtual bool IsConnected() const = 0;
    // A new helper took over the socket: connects to it. The connection may have reached it
    // already, so nobody is asked to leave here; an earlier helper is asked before the new one
    // starts (JSMessageHandler::StartInstall).
    virtual void Reconnect() = 0;
    // The helper we talk to has been asked to leave.
    virtual bool UninstallRequested() const = 0;
};

// The Installer's end of the helper's socket: connects in the background until the helper
// listens, and accepts only the uninstall acknowledgement.
class HelperSocketCommunication : public Communication::MessageCommunicationClient,
                                  public IHelperConnection {
  public:
    HelperSocketCommunication();

    void AddMessageTranslations() override;

    void SendInstallRequest(std::shared_ptr<Communication::PathMessage> request) override;
    void UninstallHelper() override;
    bool IsConnected() const override { return connected_; }
    void Reconnect() override;
    bool UninstallRequested() const override { return uninstall_sent_; }

  private:
    void Send(std::shared_ptr<Communication::IMessage> message);

    // This connection's helper was asked to remove itself.
    std::atomic<bool> uninstall_sent_{false};
};

// Asks the helper the connection talks to, if it was not asked yet, to leave; a helper that is
// gone already is no failure.
void AskConnectedHelperToLeave(IHelperConnection& connection);

// Which socket file is at `path` (device, inode), if any: a helper that starts replaces it.
using SocketFileIdentity = std::pair<uint64_t, uint64_t>;
std::optional<SocketFileIdentity> GetSocketFileIdentity(const std::string& path);

// Waits until a socket other than `previous` is at `path`: a newly started helper listens.
// False when none appeared within `timeout`.
bool WaitForNewSocketFile(const std::string& path,
                          const std::optional<SocketFileIdentity>& previous,
                          std::chrono::milliseconds timeout);

// Turns the helper's acknowledgement into Context::helper_replied.
class HelperMessageHandler : public Communication::MessageHandler {
  public:
    explicit HelperMessageHandler(Context* context);

    void OnMessageProcessed(std::shared_ptr<Communication::IMessage> message) override;

  private:
    Context* context_;
};

}  // namespace Kestrin::ClientInstaller
