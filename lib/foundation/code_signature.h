#pragma once

#include <optional>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "foundation/signing_identity.h"

namespace Kestrin::Utilities::File {

// Reported for valid code signed by the platform itself, which carries no team.
inline const std::string kAppleTeamId = "_AppleTeamId_";

// The signing team of the code at `path` (an application bundle resolves to its main executable).
// Without the check: the signer's team, "" for unsigned code. With it: an answer only when the
// signature verifies against the compiled-in anchors (no network is used); a valid platform
// signature without a team gives kAppleTeamId. A path that cannot be read gives no answer.
std::optional<std::string> GetSignatureTeamId(const std::string& path, const bool& check_validity);

// The checked signing team of the process at the other end of a local stream socket, judged by
// the executable image the process runs, not by whatever file now has its path. A failure to
// read the peer's credentials raises boost::system::system_error ("get_option: ...").
std::optional<std::string> GetPeerSignatureTeamId(
    boost::asio::local::stream_protocol::socket& socket);

}  // namespace Kestrin::Utilities::File
