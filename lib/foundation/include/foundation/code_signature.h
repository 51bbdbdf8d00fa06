#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>

#include "foundation/signature_trailer.h"
#include "foundation/signing_identity.h"

namespace Kestrin::Utilities::File {

// Reported for valid code signed by the platform itself, which carries no team.
inline const std::string kAppleTeamId = "_AppleTeamId_";

// Signed files larger than this are refused before they are read: no program of ours comes
// near it.
inline constexpr uint64_t kMaxSignedFileSize = uint64_t{256} << 20;

// Every check names the kind of signature it accepts (a program, a seal, the release file): a
// signature of another kind is no answer, however valid.
//
// A signature verifies when its chain leads to the compiled-in anchors (no network is used) and
// its certificates were valid: now, or, when it carries a timestamp token from an authority
// under the compiled-in timestamp anchors whose imprint is this signature's value, at the time
// the token names. A token that does not verify is refused, never ignored.

// The signing team of the code at `path` (an application bundle resolves to its main executable)
// when signed as `kind`. Without the check: the signer's team, "" for unsigned code or a
// signature of another kind. With it: an answer only when the signature verifies; a valid
// platform signature without a team gives kAppleTeamId. A path that cannot be read gives no
// answer.
std::optional<std::string> GetSignatureTeamId(const std::string& path, const bool& check_validity,
                                              SignatureKind kind);

// The checked signing team of the open regular file signed as `kind`. The signed bytes are
// streamed from the descriptor through a fixed buffer, and a file that changes while it is read
// has no answer. Verdicts are remembered per version of a file (device, inode, size,
// modification and change time), so asking again about an unchanged file costs no reading; files
// changed in the last two seconds are read every time.
std::optional<std::string> GetOpenFileSignatureTeamId(int descriptor, SignatureKind kind);

// True only when the open file carries a valid signature of `kind` by `team`. A file whose
// signer does not name `team` under the anchors, or whose signature is of another kind, is
// refused before its content is read.
bool IsSignedByTeam(int descriptor, std::string_view team, SignatureKind kind);

// The checked signing team of the program that the process at the other end of a local stream
// socket runs, judged by the executable image the process runs, not by whatever file now has its
// path. A failure to read the peer's credentials raises boost::system::system_error
// ("get_option: ...").
std::optional<std::string> GetPeerSignatureTeamId(
    boost::asio::local::stream_protocol::socket& socket);

}  // namespace Kestrin::Utilities::File
