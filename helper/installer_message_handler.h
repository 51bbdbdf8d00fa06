#pragma once

#include <memory>
#include <string>

#include "messaging/message_handler.h"

namespace Kestrin::ClientInstallerHelper {

// Carries out the Installer's requests on the handler thread, one at a time.
class InstallerMessageHandler : public Communication::ServerMessageHandler {
  public:
    void OnMessageProcessed(std::shared_ptr<Communication::IMessage> message) override;

    void OnInstallFilesRequest(const std::string& path);

    // Acknowledges to the session `sender_id`, unloads and deletes the helper jobs and ends
    // the process. Never returns.
    [[noreturn]] void OnUninstallSelf(unsigned long sender_id);
};

}  // namespace Kestrin::ClientInstallerHelper
