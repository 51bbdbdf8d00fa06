/*
 * Supplies the kext request, which the inherited Enter points at the staging directory and sends.
 */
#include "install_states.h"

namespace Kestrin::ClientInstaller {

std::shared_ptr<Communication::PathMessage> InstallVKKextState::MakeRequest() const {
    return std::make_shared<Communication::RootInstallKextMessage>();
}

}  // namespace Kestrin::ClientInstaller
