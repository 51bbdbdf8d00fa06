#include "installer_message_handler.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/filesystem.h"
#include "foundation/process.h"
#include "install_requests.h"
#include "messaging/message_communication_server.h"
#include "messaging/messages.h"
#include "messaging/shared_names.h"

namespace Kestrin::ClientInstallerHelper {

using namespace Communication;
using Utilities::Path::PathCombine;

namespace {

constexpr std::chrono::seconds kRemovalPause{5};
const std::string kLaunchctlPath = "/bin/launchctl";

template <class Message>
std::shared_ptr<Message> As(const std::shared_ptr<IMessage>& message) {
    return std::dynamic_pointer_cast<Message>(message);
}

}  // namespace

void InstallerMessageHandler::OnMessageProcessed(std::shared_ptr<IMessage> message) {
    switch (message->get_id()) {
        case RootInstallFilesMessage::kId:
            if (auto request = As<RootInstallFilesMessage>(message)) {
                OnInstallFilesRequest(request->path_);
            }
            break;
        case RootInstallDaemonsMessage::kId:
            if (auto request = As<RootInstallDaemonsMessage>(message)) {
                InstallDaemons(request->path_);
            }
            break;
        case RootInstallKextMessage::kId:
            if (auto request = As<RootInstallKextMessage>(message)) {
                InstallKext(request->path_);
            }
            break;
        case RootUninstallHelperMessage::kId:
            if (auto request = As<RootUninstallHelperMessage>(message)) {
                OnUninstallSelf(request->get_sender_id());
            }
            break;
        case RootInstallAppAgentMessage::kId:
            if (auto request = As<RootInstallAppAgentMessage>(message)) {
                InstallAppAgent(request->path_);
            }
            break;
        default:
            break;
    }
}

void InstallerMessageHandler::OnInstallFilesRequest(const std::string& path) {
    InstallFiles(path);
}

void InstallerMessageHandler::OnUninstallSelf(unsigned long sender_id) {
    // Only the session that asked hears back, and before any job goes away.
    if (auto server = std::dynamic_pointer_cast<MessageCommunicationServer>(communication_)) {
        server->SendMessage(std::make_shared<RootUninstallHelperResponseMessage>(), sender_id);
    }
    std::this_thread::sleep_for(kRemovalPause);
    Utilities::Process::CreateProcess(kLaunchctlPath, "", {"remove", Shared::kHelperName});
    std::this_thread::sleep_for(kRemovalPause);
    Utilities::Process::CreateProcess(kLaunchctlPath, "", {"remove", Shared::kUninstallHelperName});
    std::this_thread::sleep_for(kRemovalPause);

    const std::vector<std::string> helper_files = {
        PathCombine("/Library/LaunchDaemons", Shared::kUninstallHelperName),
        PathCombine("/Library/LaunchDaemons", Shared::kHelperName),
        PathCombine("/Library/PrivilegedHelperTools", "com.kestrin.client.helper"),
        PathCombine("/Library/PrivilegedHelperTools", Shared::kUninstallHelperName),
    };
    for (const auto& path : helper_files) {
        Utilities::File::RemoveFile(path);
    }
    std::exit(0);
}

}  // namespace Kestrin::ClientInstallerHelper
