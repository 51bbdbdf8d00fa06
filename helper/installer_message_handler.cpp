/*
 * Serves install and uninstall requests by message id and decides whether the helper outlives a
 * failure. OnMessageProcessed looks up the sender's user once, and WithPath passes it with the
 * staging folder to the matching install function. A RequestRefused leaves the helper serving,
 * while another std::exception ends it through EndHelper. OnUninstallSelf clears running_ first,
 * then acknowledges, removes jobs and files, and finally uses EndHelper too, which asks for the
 * exit through the shared Context.
 */
#include "installer_message_handler.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "context.h"
#include "foundation/logging.h"
#include "install_requests.h"
#include "messaging/message_communication_server.h"
#include "messaging/messages.h"
#include "messaging/shared_names.h"
#include "self_removal.h"
#include "staged_files.h"

namespace Kestrin::ClientInstallerHelper {

using namespace Communication;

namespace {

constexpr std::chrono::milliseconds kRemovalPause{5000};

// Gives null when the object is not a `Message`, even if its id says so; callers then drop the
// request.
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
    // Tests for presence and not for the number, because 0 is a real user, root. It is empty when
    // communication_ is no MessageCommunicationServer or the lookup finds no user.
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
                // This request names no folder and needs no user, so an unknown `uid` does not
                // refuse it.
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
        // RequestRefused derives from std::runtime_error, so this handler must stay ahead of the
        // general one; behind it, a refusal would end the helper.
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
    auto* context = static_cast<Context*>(owner_context_);
    if (context != nullptr) {
        context->removing_ = true;
    }
    // The pauses give the Installer time to read the acknowledgement; once it is gone they end.
    const auto pause = [context] {
        if (context != nullptr) {
            context->Pause(kRemovalPause);
        }
    };
    // The three pauses ask for 5000 ms each, so leaving takes up to about 15 seconds plus the
    // removals.
    pause();
    SelfRemoval::RemoveJob(Shared::kHelperName);
    pause();
    SelfRemoval::RemoveJob(Shared::kUninstallHelperName);
    pause();
    // Without a context the jobs are still removed, but the files stay and there are no pauses.
    if (context != nullptr) {
        context->RemoveOwnFilesOnce();
    }
    EndHelper();
}

void InstallerMessageHandler::EndHelper() {
    // Repeating this after OnUninstallSelf changes nothing; after a failed install it is what
    // stops further requests.
    running_ = false;
    if (auto* context = static_cast<Context*>(owner_context_)) {
        context->exit_requested_ = true;
    }
}

}  // namespace Kestrin::ClientInstallerHelper
