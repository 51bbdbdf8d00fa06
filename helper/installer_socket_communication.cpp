/*
 * Registers a factory for each of the five request ids, the same ids that
 * InstallerMessageHandler::OnMessageProcessed switches on, so a new request needs an entry in both
 * places.
 */
#include "installer_socket_communication.h"

#include "messaging/messages.h"

namespace Kestrin::ClientInstallerHelper {

using namespace Communication;

// Each id must be paired with its own class: the handler casts by id and drops a message of
// another type.
void InstallerSocketCommunication::AddMessageTranslations() {
    AddMessageTranslation(RootInstallFilesMessage::kId,
                          MakeMessageFactory<RootInstallFilesMessage>());
    AddMessageTranslation(RootInstallDaemonsMessage::kId,
                          MakeMessageFactory<RootInstallDaemonsMessage>());
    AddMessageTranslation(RootInstallKextMessage::kId,
                          MakeMessageFactory<RootInstallKextMessage>());
    AddMessageTranslation(RootUninstallHelperMessage::kId,
                          MakeMessageFactory<RootUninstallHelperMessage>());
    AddMessageTranslation(RootInstallAppAgentMessage::kId,
                          MakeMessageFactory<RootInstallAppAgentMessage>());
}

}  // namespace Kestrin::ClientInstallerHelper
