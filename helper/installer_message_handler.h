#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "messaging/message_handler.h"

namespace Kestrin::ClientInstallerHelper {

// Carries out the Installer's requests on the handler thread, one at a time. A refused request
// is logged and the next one is served; any other failure is logged and ends the helper.
class InstallerMessageHandler : public Communication::ServerMessageHandler {
  public:
    void OnMessageProcessed(std::shared_ptr<Communication::IMessage> message) override;

    // `uid` is the user of the peer that sent the request.
    void OnInstallFilesRequest(const std::string& path, uint32_t uid);

    // Acknowledges to the session `sender_id`, unloads and deletes the helper jobs and files
    // and has the helper end. No request is handled after it.
    void OnUninstallSelf(unsigned long sender_id);

  private:
    // Stops taking requests and has main end the process with status 0.
    void EndHelper();
};

}  // namespace Kestrin::ClientInstallerHelper
