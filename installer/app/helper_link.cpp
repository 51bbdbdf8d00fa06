#include "installer_app/helper_link.h"

#include <exception>
#include <utility>

#include "foundation/logging.h"

namespace Kestrin::ClientInstaller {

namespace {

// How often a helper that is not reached yet is looked for, and whether it ended: the
// connection does not say when it connects, nor the process when it ends.
constexpr auto kLook = std::chrono::milliseconds(50);

}  // namespace

void HelperLink::UseConnection(std::shared_ptr<IHelperConnection> connection, bool helper_started) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
    ++generation_;
    phase_ = helper_started ? Phase::Starting : Phase::None;
    socket_.reset();
    process_.reset();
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

HelperLink::Phase HelperLink::CurrentPhase() {
    std::lock_guard lock(mutex_);
    return phase_;
}

HelperLink::NewHelper HelperLink::PrepareForNewHelper() {
    NewHelper helper;
    if (!connection_) {
        return helper;
    }
    if (IsConnected()) {
        AskToLeave();
    }
    helper.previous = GetSocketFileIdentity(connection_->SocketPath());
    std::lock_guard lock(mutex_);
    helper.generation = ++generation_;
    phase_ = Phase::Registering;
    socket_.reset();
    process_.reset();
    changed_.notify_all();
    return helper;
}

void HelperLink::RegistrationEnded(const NewHelper& helper, bool registered) {
    {
        std::lock_guard lock(mutex_);
        if (helper.generation != generation_ || phase_ != Phase::Registering) {
            return;
        }
        // From here a quit asks the new helper to leave, even before it listens.
        phase_ = registered ? Phase::Starting : Phase::None;
        changed_.notify_all();
    }
    if (!registered || !connection_) {
        return;
    }
    const bool listens =
        WaitForNewSocketFile(connection_->SocketPath(), helper.previous, kListenWait);
    if (!listens) {
        Logging::log("The helper was started but does not listen");
    }
    std::lock_guard sending(send_mutex_);
    std::lock_guard lock(mutex_);
    if (helper.generation != generation_) {
        return;
    }
    if (listens) {
        socket_ = GetSocketFileIdentity(connection_->SocketPath());
    }
    // Without waiting out the connection's back-off; under send_mutex_, so that no request to
    // leave meant for the previous helper is sent over the new connection.
    connection_->Reconnect();
    changed_.notify_all();
}

void HelperLink::NotePeer() {
    const auto peer = connection_->Peer();
    // Only a connection made to this generation's socket tells of its process.
    if (!process_ && peer && peer->process && peer->socket == socket_) {
        process_ = peer->process;
    }
}

bool HelperLink::ReachesCurrent() {
    if (!connection_->IsConnected()) {
        return false;
    }
    const auto peer = connection_->Peer();
    // A connection that cannot say where it leads is taken for the current helper's.
    return !(socket_ && peer && peer->socket && peer->socket != socket_);
}

bool HelperLink::CurrentEnded() {
    NotePeer();
    return process_ &&
           Utilities::Process::WaitForProcessEnd(*process_, std::chrono::milliseconds(0));
}

void HelperLink::Settle(Phase phase) {
    phase_ = phase;
    changed_.notify_all();
}

bool HelperLink::AskToLeave() {
    if (!connection_) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLeaveWait;
    std::unique_lock lock(mutex_);
    const uint64_t generation = generation_;
    while (generation == generation_) {
        switch (phase_) {
            case Phase::None:
                // Not one of this run's helpers: one an earlier run left is asked if it is there,
                // not waited for.
                if (connection_->IsConnected()) {
                    lock.unlock();
                    try {
                        connection_->Send(
                            std::make_shared<Communication::RootUninstallHelperMessage>());
                    } catch (const std::exception& error) {
                        Logging::log("Uninstall request not sent: ", error.what());
                    }
                }
                return false;
            case Phase::Registering:
                // Not started yet: if it is, it leaves when its Installer does.
                return false;
            case Phase::Acknowledged:
                return true;
            case Phase::Gone:
                return false;
            case Phase::Starting:
                if (ReachesCurrent()) {
                    lock.unlock();
                    SendLeaveRequest(generation);
                    lock.lock();
                    continue;
                }
                break;
            case Phase::Asked:
                break;
        }
        if (CurrentEnded()) {
            Logging::log("The helper ended without acknowledging the uninstall request");
            Settle(Phase::Gone);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Logging::log(phase_ == Phase::Asked
                             ? "The helper did not acknowledge the uninstall request"
                             : "The helper could not be reached to ask it to leave");
            Settle(Phase::Gone);
            return false;
        }
        changed_.wait_for(lock, kLook);
    }
    // A newer helper took this one's place; what was meant for this one ends here.
    return false;
}

void HelperLink::SendLeaveRequest(uint64_t generation) {
    // Held from the look at the connection to the end of the write, as RegistrationEnded holds
    // it around connecting to a newer helper: the request reaches the helper it was meant for.
    std::lock_guard sending(send_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || phase_ != Phase::Starting || !ReachesCurrent()) {
            return;
        }
        // Before the write: the acknowledgement may come before it returns.
        Settle(Phase::Asked);
    }
    try {
        connection_->Send(std::make_shared<Communication::RootUninstallHelperMessage>());
    } catch (const std::exception& error) {
        Logging::log("Uninstall request not sent: ", error.what());
        std::lock_guard lock(mutex_);
        if (generation == generation_) {
            Settle(Phase::Gone);
        }
    }
}

void HelperLink::OnAcknowledged() {
    std::lock_guard lock(mutex_);
    // An acknowledgement counts for the helper that was asked, not one left from before.
    if (phase_ == Phase::Asked) {
        Settle(Phase::Acknowledged);
    }
}

}  // namespace Kestrin::ClientInstaller
