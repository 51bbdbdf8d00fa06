#include "installer_message_handler.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "foundation/process.h"
#include "install_requests.h"
#include "messaging/message_communication_server.h"
#include "messaging/messages.h"
#include "messaging/shared_names.h"
#include "staged_files.h"

namespace Kestrin::ClientInstallerHelper {

using namespace Communication;
using Utilities::Path::PathCombine;

namespace {

constexpr std::chrono::seconds kRemovalPause{5};
const std::string kHelperToolsPath = "/Library/PrivilegedHelperTools";

template <class Message>
std::shared_ptr<Message> As(const std::shared_ptr<IMessage>& message) {
    return std::dynamic_pointer_cast<Message>(message);
}

// Runs `install` with the request's staging folder and the user of the peer that sent it.
template <class Message, class Install>
void WithPath(const std::shared_ptr<IMessage>& message, std::optional<uint32_t> uid,
              Install install) {
    auto request = As<Message>(message);
    if (!request) {
        return;
    }
    if (!uid) {
        throw RequestRefused("the request's sender is unknown");
    }
    install(request->path_, *uid);
}

}  // namespace

void InstallerMessageHandler::OnMessageProcessed(std::shared_ptr<IMessage> message) {
    std::optional<uint32_t> uid;
    if (auto server = std::dynamic_pointer_cast<MessageCommunicationServer>(communication_)) {
        uid = server->GetSessionUid(message->get_sender_id());
    }
    Logging::log("Install request ", std::to_string(message->get_id()), " on session ",
                 std::to_string(message->get_sender_id()));
    try {
        switch (message->get_id()) {
            case RootInstallFilesMessage::kId:
                WithPath<RootInstallFilesMessage>(message, uid, [this](auto& path, auto user) {
                    OnInstallFilesRequest(path, user);
                });
                break;
            case RootInstallDaemonsMessage::kId:
                WithPath<RootInstallDaemonsMessage>(message, uid, InstallDaemons);
                break;
            case RootInstallKextMessage::kId:
                WithPath<RootInstallKextMessage>(message, uid, InstallKext);
                break;
            case RootUninstallHelperMessage::kId:
                if (auto request = As<RootUninstallHelperMessage>(message)) {
                    OnUninstallSelf(request->get_sender_id());
                }
                break;
            case RootInstallAppAgentMessage::kId:
                WithPath<RootInstallAppAgentMessage>(message, uid, InstallAppAgent);
                break;
            default:
                break;
        }
    } catch (const RequestRefused& refusal) {
        Logging::log("Install request ", std::to_string(message->get_id()),
                     " refused: ", std::string(refusal.what()));
    } catch (const std::exception& failure) {
        Logging::log("Install request ", std::to_string(message->get_id()),
                     " failed: ", std::string(failure.what()));
        EndHelper();
    }
}

void InstallerMessageHandler::OnInstallFilesRequest(const std::string& path, uint32_t uid) {
    InstallFiles(path, uid);
}

void InstallerMessageHandler::OnUninstallSelf(unsigned long sender_id) {
    // No request is taken after this one.
    running_ = false;
    // Only the session that asked hears back, and before any job goes away.
    if (auto server = std::dynamic_pointer_cast<MessageCommunicationServer>(communication_)) {
        server->SendMessage(std::make_shared<RootUninstallHelperResponseMessage>(), sender_id);
    }
    std::this_thread::sleep_for(kRemovalPause);
    Utilities::Process::CreateProcess(kLaunchctlPath, "", {"remove", Shared::kHelperName});
    std::this_thread::sleep_for(kRemovalPause);
    Utilities::Process::CreateProcess(kLaunchctlPath, "", {"remove", Shared::kUninstallHelperName});
    std::this_thread::sleep_for(kRemovalPause);

    // The jobs as they are named, then the helper's own program and job file, which the
    // Installer registered under these names.
    const std::vector<std::string> helper_files = {
        PathCombine(kLaunchDaemonsPath, Shared::kUninstallHelperName),
        PathCombine(kLaunchDaemonsPath, Shared::kHelperName),
        PathCombine(kHelperToolsPath, "com.kestrin.client.helper"),
        PathCombine(kHelperToolsPath, Shared::kUninstallHelperName),
        PathCombine(kHelperToolsPath, Shared::kHelperName),
        PathCombine(kLaunchDaemonsPath, Shared::kHelperName + ".plist"),
    };
    for (const auto& path : helper_files) {
        Utilities::File::RemoveFile(path);
    }
    EndHelper();
}

void InstallerMessageHandler::EndHelper() {
    running_ = false;
    if (auto* context = static_cast<Context*>(owner_context_)) {
        context->exit_requested_ = true;
    }
}

}  // namespace Kestrin::ClientInstallerHelper
