/*
 * Supplies the app agent request that the inherited Enter addresses to the staging directory and
 * sends.
 */
#include "install_states.h"

namespace Kestrin::ClientInstaller {

std::shared_ptr<Communication::PathMessage> InstallAppAgentState::MakeRequest() const {
    return std::make_shared<Communication::RootInstallAppAgentMessage>();
}

}  // namespace Kestrin::ClientInstaller
