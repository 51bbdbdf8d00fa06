#include "installer_app/helper_connection.h"

#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "installer_app/context.h"

namespace Kestrin::ClientInstaller {

using namespace Communication;

namespace {

// The event server that would deliver the connection's "ce" events.
constexpr int64_t kEventStepMs = 100;
constexpr int64_t kEventThreads = 1;
constexpr int64_t kEventMaxTasks = 10;
constexpr int64_t kEventPopWaitMs = 1000;

}  // namespace

HelperSocketCommunication::HelperSocketCommunication()
    : MessageCommunicationClient(kEventStepMs, kEventThreads, kEventMaxTasks, kEventPopWaitMs) {}

void HelperSocketCommunication::AddMessageTranslations() {
    AddMessageTranslation(RootUninstallHelperResponseMessage::kId,
                          MakeMessageFactory<RootUninstallHelperResponseMessage>());
}

void HelperSocketCommunication::SendInstallRequest(std::shared_ptr<PathMessage> request) {
    Send(std::move(request));
}

void HelperSocketCommunication::UninstallHelper() {
    if (connected_) {
        uninstall_sent_ = true;
    }
    Send(std::make_shared<RootUninstallHelperMessage>());
}

void HelperSocketCommunication::Reconnect() {
    // Whoever we talk to now may be the new helper already: it is asked nothing.
    uninstall_sent_ = false;
    MessageCommunicationClient::Reconnect();
}

void HelperSocketCommunication::Send(std::shared_ptr<IMessage> message) {
    if (connected_ && session_) {
        session_->SendMessage(std::move(message));
    }
}

void AskConnectedHelperToLeave(IHelperConnection& connection) {
    if (!connection.IsConnected() || connection.UninstallRequested()) {
        return;
    }
    try {
        connection.UninstallHelper();
    } catch (const std::exception&) {
        // Gone already.
    }
}

std::optional<SocketFileIdentity> GetSocketFileIdentity(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return std::nullopt;
    }
    return SocketFileIdentity{status.st_dev, status.st_ino};
}

bool WaitForNewSocketFile(const std::string& path,
                          const std::optional<SocketFileIdentity>& previous,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto current = GetSocketFileIdentity(path);
        if (current && current != previous) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

HelperMessageHandler::HelperMessageHandler(Context* context) : context_(context) {}

void HelperMessageHandler::OnMessageProcessed(std::shared_ptr<IMessage> message) {
    if (message->get_id() != RootUninstallHelperResponseMessage::kId) {
        return;
    }
    {
        std::lock_guard lock(context_->helper_reply_mutex);
        context_->helper_replied = true;
    }
    context_->helper_reply_condition.notify_one();
}

}  // namespace Kestrin::ClientInstaller
