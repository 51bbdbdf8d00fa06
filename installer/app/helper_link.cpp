#include "installer_app/helper_link.h"

#include <exception>
#include <utility>

#include "foundation/logging.h"

namespace Kestrin::ClientInstaller {

namespace {

// How often a helper that is not reached yet is looked for: the connection does not say when
// it connects.
constexpr auto kConnectedLook = std::chrono::milliseconds(50);

}  // namespace

void HelperLink::UseConnection(std::shared_ptr<IHelperConnection> connection, bool helper_started) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
    helper_started_ = helper_started;
    asked_ = false;
    acknowledged_ = false;
    given_up_ = false;
}

void HelperLink::Start() {
    if (connection_) {
        connection_->Start([this] { OnAcknowledged(); });
    }
}

void HelperLink::SendInstallRequest(std::shared_ptr<Communication::PathMessage> request) {
    if (connection_) {
        connection_->Send(std::move(request));
    }
}

bool HelperLink::IsConnected() const {
    return connection_ && connection_->IsConnected();
}

std::optional<SocketFileIdentity> HelperLink::PrepareForNewHelper() {
    if (!connection_) {
        return std::nullopt;
    }
    if (IsConnected()) {
        AskToLeave();
    }
    return GetSocketFileIdentity(connection_->SocketPath());
}

void HelperLink::HelperStarted(const std::optional<SocketFileIdentity>& previous) {
    if (connection_ && !WaitForNewSocketFile(connection_->SocketPath(), previous, kListenWait)) {
        Logging::log("The helper was started but does not listen");
    }
    {
        std::lock_guard lock(mutex_);
        helper_started_ = true;
        asked_ = false;
        acknowledged_ = false;
        given_up_ = false;
    }
    // Without waiting out the connection's back-off.
    if (connection_) {
        connection_->Reconnect();
    }
}

bool HelperLink::AskToLeave() {
    if (!connection_) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLeaveWait;
    std::unique_lock lock(mutex_);
    // A helper that was just started may not be reached yet; one that nobody started and that
    // is not there is not waited for.
    while (!asked_ && !given_up_ && !connection_->IsConnected()) {
        if (!helper_started_) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            given_up_ = true;
            changed_.notify_all();
            Logging::log("The helper could not be reached to ask it to leave");
            return false;
        }
        changed_.wait_for(lock, kConnectedLook);
    }
    if (!asked_ && !given_up_) {
        asked_ = true;
        lock.unlock();
        try {
            connection_->Send(std::make_shared<Communication::RootUninstallHelperMessage>());
        } catch (const std::exception& error) {
            Logging::log("Uninstall request not sent: ", error.what());
            lock.lock();
            given_up_ = true;
            changed_.notify_all();
            return acknowledged_;
        }
        lock.lock();
    }
    if (!helper_started_) {
        return acknowledged_;
    }
    if (!changed_.wait_until(lock, deadline, [this] { return acknowledged_ || given_up_; })) {
        given_up_ = true;
        changed_.notify_all();
        Logging::log("The helper did not acknowledge the uninstall request");
    }
    return acknowledged_;
}

void HelperLink::OnAcknowledged() {
    std::lock_guard lock(mutex_);
    // An acknowledgement counts for the helper that was asked, not one left from before.
    if (asked_) {
        acknowledged_ = true;
        changed_.notify_all();
    }
}

}  // namespace Kestrin::ClientInstaller
