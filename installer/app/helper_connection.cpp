/*
 * Keeps the Installer's connection to its helper over a socket file and remembers who is at the
 * other end. Start connects and runs a handler that calls back when the helper's response arrives,
 * while OnConnected records the peer under a mutex for Peer to copy. The free functions tell a
 * newly made socket file from an older one at the same path.
 */
#include "installer_app/helper_connection.h"

#include <sys/stat.h>

#include <thread>

#include "messaging/peer_identity.h"

namespace Kestrin::ClientInstaller {

using namespace Communication;

namespace {

// The event server that would deliver the connection's "ce" events.
constexpr int64_t kEventStepMs = 100;
constexpr int64_t kEventThreads = 1;
constexpr int64_t kEventMaxTasks = 10;
constexpr int64_t kEventPopWaitMs = 1000;

}  // namespace

// Only stores the path; nothing is connected until Start.
HelperSocketCommunication::HelperSocketCommunication(std::string path)
    : MessageCommunicationClient(kEventStepMs, kEventThreads, kEventMaxTasks, kEventPopWaitMs),
      path_(std::move(path)) {}

// The handler exists only once Start has run, hence the test.
HelperSocketCommunication::~HelperSocketCommunication() {
    // Before the connection it drains goes.
    if (handler_) {
        handler_->Stop();
    }
}

void HelperSocketCommunication::AddMessageTranslations() {
    AddMessageTranslation(RootUninstallHelperResponseMessage::kId,
                          MakeMessageFactory<RootUninstallHelperResponseMessage>());
}

// The handler gets its pointer to this connection before it is started. That pointer is built on
// an empty owner, so it is usable but never deletes this object.
void HelperSocketCommunication::Start(std::function<void()> on_acknowledged) {
    Initialize(path_);
    handler_ = std::make_shared<HelperMessageHandler>(std::move(on_acknowledged));
    // Not owning: the handler is stopped before this connection goes.
    handler_->communication_ =
        std::shared_ptr<IMessageCommunication>(std::shared_ptr<void>(), this);
    handler_->Start();
}

// Without a connection the message is dropped and the caller is not told.
void HelperSocketCommunication::Send(std::shared_ptr<IMessage> message) {
    if (connected_ && session_) {
        session_->SendMessage(std::move(message));
    }
}

// The lookups are made before the lock is taken, so a caller of Peer waits only for the final
// move.
void HelperSocketCommunication::OnConnected(int socket) {
    HelperPeer peer;
    peer.socket = GetSocketFileIdentity(path_);
    try {
        peer.process = Utilities::Process::OpenProcess(
            static_cast<pid_t>(GetPeerCredentials(socket).pid));
    } catch (const std::exception&) {
        // Not known: the helper's end is then seen only as a lost connection.
    }
    std::lock_guard lock(peer_mutex_);
    // Replaced as a whole, so no reader sees the socket of one helper with the process of another.
    peer_ = std::move(peer);
}

std::optional<HelperPeer> HelperSocketCommunication::Peer() const {
    std::lock_guard lock(peer_mutex_);
    return peer_;
}

// Uses lstat, so a symbolic link at the path counts as no socket, even when it leads to one.
std::optional<SocketFileIdentity> GetSocketFileIdentity(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return std::nullopt;
    }
    return SocketFileIdentity{status.st_dev, status.st_ino};
}

// With no `previous`, any socket file counts as new. The file is looked at before the clock, so
// even a zero timeout gets one look; with 50 ms the looks fall at about 0, 20, 40 and 60 ms.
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

HelperMessageHandler::HelperMessageHandler(std::function<void()> on_acknowledged)
    : on_acknowledged_(std::move(on_acknowledged)) {}

// Other messages pass without effect, and so does the response when no callback was given.
void HelperMessageHandler::OnMessageProcessed(std::shared_ptr<IMessage> message) {
    if (message->get_id() == RootUninstallHelperResponseMessage::kId && on_acknowledged_) {
        on_acknowledged_();
    }
}

}  // namespace Kestrin::ClientInstaller
