/*
 * Finds a file's signing team, asking for the signature only when the path leads somewhere.
 */
#include "team_id.h"

#include <boost/filesystem.hpp>

#include "foundation/code_signature.h"

namespace Kestrin::Stats {

std::string TeamIdIfExists(const std::string& path) {
    boost::system::error_code error;
    // The error_code overload reports failure through the type instead of throwing.
    const auto type = boost::filesystem::status(path, error).type();
    if (type == boost::filesystem::status_error || type == boost::filesystem::file_not_found) {
        return "";
    }
    return Utilities::File::GetSignatureTeamId(path, false, Utilities::File::SignatureKind::kProgram).value_or("");
}

}  // namespace Kestrin::Stats
