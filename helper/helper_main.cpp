#include "helper_main.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "context.h"
#include "foundation/logging.h"
#include "foundation/signing_identity.h"
#include "installer_message_handler.h"
#include "installer_socket_communication.h"
#include "messaging/shared_names.h"

namespace Kestrin::ClientInstallerHelper {

std::shared_ptr<Context> context_;

int HelperMain(int argc, char** argv) {
    // A failure that escapes a thread ends the helper quietly; the Installer sees only the lost
    // connection. Failed requests end it through main instead (InstallerMessageHandler).
    std::set_terminate([] { std::exit(0); });
    // Root's lines never go to a file a user may own.
    Logging::UseRootLog(Shared::kHelperLogFile, Shared::kHelperLogCollection);
    try {
        context_ = std::make_shared<Context>(argc, argv);
        context_->communication_ = std::make_shared<InstallerSocketCommunication>(
            std::string(Utilities::File::kExpectedTeamId));
        context_->communication_->Initialize(Shared::kInstallerToHelperCommandConnectionString);

        context_->message_handler_ = std::make_shared<InstallerMessageHandler>();
        context_->message_handler_->owner_context_ = context_.get();
        context_->message_handler_->communication_ = context_->communication_;
        context_->message_handler_->Start();

        while (!context_->exit_requested_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Every thread ends before the process does, so nothing it holds is left behind.
        context_->message_handler_->Stop();
        context_->message_handler_.reset();
        context_->communication_->Shutdown();
        context_->communication_.reset();
        context_.reset();
        return 0;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace Kestrin::ClientInstallerHelper
