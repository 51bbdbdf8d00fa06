#pragma once

#include <string>

#include "messaging/message_communication_server.h"

namespace Kestrin::ClientInstallerHelper {

// The helper's endpoint: admits only peers signed by the expected team and accepts the four
// install requests and the uninstall request.
class InstallerSocketCommunication : public Communication::MessageCommunicationServer {
  public:
    using MessageCommunicationServer::MessageCommunicationServer;

    void AddMessageTranslations() override;
};

}  // namespace Kestrin::ClientInstallerHelper
