#pragma once

// Who is at the other end of the helper's socket, judged by what that process runs. A peer is
// admitted once and checked again for every request it sends: the same process must still run
// the same image of the expected team's program, with nothing but root's own libraries mapped
// for execution, no library forced on it through the loader's environment, and no other process
// of its user able to trace it or take its descriptors; and it must hold its end of the
// connection itself, close-on-exec, so that no program it starts can inherit it, and no other
// process may hold it.
//
//   std::string reason;
//   auto peer = AdmittedPeer::Admit(socket.native_handle(), team, &reason);
//   if (!peer) { ... refuse, `reason` says why ... }
//   ...
//   if (!peer->StillAdmitted(&reason)) { ... drop the request and the connection ... }

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Kestrin::Communication {

// The peer's process and user as the kernel recorded them when it connected.
struct PeerCredentials {
    int64_t pid = 0;
    uint32_t uid = 0;
};

// Raises boost::system::system_error ("get_option: ...") when the socket has no peer.
PeerCredentials GetPeerCredentials(int socket);

// A new local stream socket that no program this process starts inherits; -1 on failure.
int OpenPrivateLocalSocket();

class AdmittedPeer {
  public:
    // Judges the process behind the connected local stream socket `socket`: nothing, with the
    // reason, unless it is a live process running a program validly signed by `team` under the
    // conditions above. Never raises.
    static std::shared_ptr<AdmittedPeer> Admit(int socket, std::string_view team,
                                               std::string* reason);

    // True while the admitted process still runs the admitted image under the same conditions;
    // otherwise false with the reason. Never raises.
    bool StillAdmitted(std::string* reason) const;

    uint32_t uid() const;

    ~AdmittedPeer();
    AdmittedPeer(const AdmittedPeer&) = delete;
    AdmittedPeer& operator=(const AdmittedPeer&) = delete;

    struct Image;

  private:
    explicit AdmittedPeer(std::unique_ptr<Image> image);

    std::unique_ptr<Image> image_;
};

}  // namespace Kestrin::Communication
