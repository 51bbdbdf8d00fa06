#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "installer_app/helper_connection.h"
#include "messaging/messages.h"

namespace Kestrin::ClientInstaller {

// The run's link to the privileged helper: it owns the connection, the one way of asking the
// helper to leave and the wait for its acknowledgement. Safe from any thread but the main
// thread, which it would keep waiting: UninstallHelperState, the cancel states, the registration
// worker and the run's end use it.
class HelperLink {
  public:
    // How long asking the helper to leave may take in all: reaching a helper that was just
    // started, then its acknowledgement, which it sends once it has carried out every request
    // before it.
    static constexpr auto kLeaveWait = std::chrono::seconds(120);
    // How long a newly started helper has to listen on its socket.
    static constexpr auto kListenWait = std::chrono::seconds(5);

    // The connection to use, nothing asked of it yet; set before any other thread uses the link.
    // `helper_started`: the helper it reaches was started for this run already.
    void UseConnection(std::shared_ptr<IHelperConnection> connection, bool helper_started = false);

    // Starts connecting in the background, until the helper listens (the initialize state).
    void Start();

    // Sends one install request (its path_ is the staging directory); dropped without notice
    // while not connected. A write failure raises boost::system::system_error ("write: ...").
    void SendInstallRequest(std::shared_ptr<Communication::PathMessage> request);

    // Before a new helper is started for this run: the one we talk to, if any (an earlier
    // attempt's), is asked to leave first, so that the new one is never taken for it and told to
    // leave in its place. Returns the helper socket there is now, to tell the new one's by.
    std::optional<SocketFileIdentity> PrepareForNewHelper();
    // The new helper was started: waits (at most kListenWait) until it listens in place of
    // `previous`, then connects to it at once.
    void HelperStarted(const std::optional<SocketFileIdentity>& previous);

    // Asks the helper to remove itself. A helper started for this run is waited for until it is
    // reached, then for its acknowledgement, all within kLeaveWait; one this run did not start
    // (left by an earlier run, perhaps leaving already) is asked if it is there, and not waited
    // for. A helper asked already is not asked again: its acknowledgement, or the end of an
    // earlier wait for it, answers at once. True when the helper acknowledged. Never throws.
    bool AskToLeave();

    bool IsConnected() const;

  private:
    // The helper acknowledged (a connection thread).
    void OnAcknowledged();

    std::shared_ptr<IHelperConnection> connection_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // A helper was started for this run; it is waited for until it can be asked to leave.
    bool helper_started_ = false;
    // The helper we talk to was asked to leave; it acknowledged; or the wait for either ended.
    bool asked_ = false;
    bool acknowledged_ = false;
    bool given_up_ = false;
};

}  // namespace Kestrin::ClientInstaller
