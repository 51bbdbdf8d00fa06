#include "helper_main.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "context.h"
#include "foundation/logging.h"
#include "foundation/process.h"
#include "foundation/signing_identity.h"
#include "installer_message_handler.h"
#include "installer_socket_communication.h"
#include "messaging/shared_names.h"
#include "self_removal.h"

namespace Kestrin::ClientInstallerHelper {

std::shared_ptr<Context> context_;

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How often main looks at its Installer and the idle bound.
constexpr milliseconds kLook{100};

// The Installer that registered this helper, handed on by the registration as a process handle
// (no number that anybody could name): the helper lives no longer than it.
struct Installer {
    Utilities::Process::ProcessHandle handle;
    std::optional<pid_t> pid;
};

Installer FindInstaller() {
    Installer installer;
    installer.handle = Utilities::Process::AdoptProcessHandle(Utilities::Process::kHandedOnDescriptor);
    if (installer.handle) {
        installer.pid = Utilities::Process::ProcessHandlePid(*installer.handle);
    }
    return installer;
}

// Why main stops waiting: told to leave (the uninstall request, a failure), or on its own.
enum class Ending { Asked, InstallerGone, Idle };

Ending Serve(const Installer& installer) {
    const auto started = Clock::now();
    bool served = false;
    while (!context_->exit_requested_) {
        if (installer.handle) {
            if (Utilities::Process::WaitForProcessEnd(*installer.handle, kLook)) {
                return Ending::InstallerGone;
            }
        } else {
            std::this_thread::sleep_for(kLook);
        }
        // A helper whose Installer never came (or, started by hand, nobody) does not stay.
        if (!served && Clock::now() - started > kIdleBound) {
            served = context_->communication_->GetServer()->HasServed(
                installer.handle ? std::optional<int64_t>(installer.pid.value_or(-1))
                                 : std::nullopt);
            if (!served) {
                return Ending::Idle;
            }
        }
    }
    return Ending::Asked;
}

}  // namespace

int HelperMain(int argc, char** argv) {
    // A failure that escapes a thread ends the helper quietly; the Installer sees only the lost
    // connection. Failed requests end it through main instead (InstallerMessageHandler).
    std::set_terminate([] { std::exit(0); });
    // Root's lines never go to a file a user may own.
    Logging::UseRootLog(Shared::kHelperLogFile, Shared::kHelperLogCollection);
    try {
        context_ = std::make_shared<Context>(argc, argv);
        context_->own_files_ = SelfRemoval::RecordOwnFiles();
        const Installer installer = FindInstaller();
        Ending ending = Ending::InstallerGone;
        if (!installer.handle || installer.pid) {
            context_->communication_ = std::make_shared<InstallerSocketCommunication>(
                std::string(Utilities::File::kExpectedTeamId));
            context_->communication_->Initialize(Shared::kInstallerToHelperCommandConnectionString);

            context_->message_handler_ = std::make_shared<InstallerMessageHandler>();
            context_->message_handler_->owner_context_ = context_.get();
            context_->message_handler_->communication_ = context_->communication_;
            context_->message_handler_->Start();
            ending = Serve(installer);
        }
        if (ending != Ending::Asked) {
            Logging::log(ending == Ending::Idle ? "No Installer came to the helper; it leaves"
                                                : "The helper's Installer ended; it leaves");
            // A request under way is finished (a half-done install helps nobody); the rest of
            // the queue, and the self-removal's pauses, are not waited for.
            context_->LeaveNow();
        }
        // Every thread ends before the process does, so nothing it holds is left behind.
        if (context_->message_handler_) {
            context_->message_handler_->Stop();
            context_->message_handler_.reset();
        }
        if (ending != Ending::Asked && !context_->removing_) {
            SelfRemoval::RemoveJob(Shared::kHelperName);
            SelfRemoval::RemoveJob(Shared::kUninstallHelperName);
            context_->RemoveOwnFilesOnce();
        }
        if (context_->communication_) {
            context_->communication_->Shutdown();
            context_->communication_.reset();
        }
        context_.reset();
        return 0;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace Kestrin::ClientInstallerHelper
