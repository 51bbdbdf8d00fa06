/*
 * Supplies the daemons request; the inherited Enter sets its path and hands it to the helper.
 */
#include "install_states.h"

namespace Kestrin::ClientInstaller {

std::shared_ptr<Communication::PathMessage> InstallDaemonsState::MakeRequest() const {
    return std::make_shared<Communication::RootInstallDaemonsMessage>();
}

}  // namespace Kestrin::ClientInstaller
