#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
//
// Each helper this run starts is a generation of its own, with its own phase. What is meant for
// one generation (asking it to leave, waiting for it) never reaches a later one: a wait that
// sees a newer generation ends, and the request to leave is sent only over a connection made to
// that generation's socket.
class HelperLink {
  public:
    // How long asking the helper to leave may take in all: reaching a helper that was just
    // started, then its acknowledgement, which it sends once it has carried out every request
    // before it.
    static constexpr auto kLeaveWait = std::chrono::seconds(120);
    // How long a newly started helper has to listen on its socket.
    static constexpr auto kListenWait = std::chrono::seconds(5);

    enum class Phase {
        None,          // no helper started for this run (one left from before may be there)
        Registering,   // the administrator decides, the registration step runs
        Starting,      // started, not asked anything yet
        Asked,         // asked to leave, its acknowledgement awaited
        Acknowledged,  // it acknowledged
        Gone,          // it ended without acknowledging, or could not be reached in time
    };

    // A registration under way, for the generation it will start.
    struct NewHelper {
        uint64_t generation = 0;
        std::optional<SocketFileIdentity> previous;  // the helper socket there was before
    };

    // The connection to use, nothing asked of it yet; set before any other thread uses the link.
    // `helper_started`: the helper it reaches was started for this run already.
    void UseConnection(std::shared_ptr<IHelperConnection> connection, bool helper_started = false);

    // Starts connecting in the background, until the helper listens (the initialize state).
    void Start();

    // Sends one install request (its path_ is the staging directory); dropped without notice
    // while not connected. A write failure raises boost::system::system_error ("write: ...").
    void SendInstallRequest(std::shared_ptr<Communication::PathMessage> request);

    // Before a new helper is registered for this run: the one we talk to, if any (an earlier
    // attempt's), is asked to leave first; then a new generation begins.
    NewHelper PrepareForNewHelper();
    // The registration of `helper` ended. Registered: waits (at most kListenWait) until the new
    // helper listens in place of the previous one, then connects to it at once.
    void RegistrationEnded(const NewHelper& helper, bool registered);

    // Asks the current generation's helper to remove itself. A helper started for this run is
    // waited for until it is reached, then for its acknowledgement, all within kLeaveWait, and
    // no longer once it is seen gone (its process ended) or a newer generation began; one this
    // run did not start (left by an earlier run, perhaps leaving already) is asked if it is
    // there, and not waited for. A helper asked already is not asked again. True when the
    // helper acknowledged. Never throws.
    bool AskToLeave();

    bool IsConnected() const;
    Phase CurrentPhase();

  private:
    // The helper acknowledged (a connection thread).
    void OnAcknowledged();
    // Under mutex_: learns the current generation's process from a connection made to it.
    void NotePeer();
    // Under mutex_: the connection reaches the current generation's helper.
    bool ReachesCurrent();
    // Under mutex_: the current generation's helper ended.
    bool CurrentEnded();
    // Asks generation `generation` to leave if the connection still reaches it (not under
    // mutex_).
    void SendLeaveRequest(uint64_t generation);
    // Under mutex_: ends the current generation's wait with `phase`.
    void Settle(Phase phase);

    std::shared_ptr<IHelperConnection> connection_;
    // Taken before mutex_ when both are held.
    std::mutex send_mutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t generation_ = 0;
    Phase phase_ = Phase::None;
    // The current generation's socket file, once it listens, and its process, once reached.
    std::optional<SocketFileIdentity> socket_;
    Utilities::Process::ProcessHandle process_;
};

}  // namespace Kestrin::ClientInstaller
