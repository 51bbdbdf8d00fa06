#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "definitions/catalogue.h"

// Why a download failed, in the terms the page and the terminal choose their words by. The
// events keep their own codes and texts; this is what the user is told.
namespace Kestrin::ClientInstaller {

namespace DownloadCause {
inline constexpr const char* kOffline = "offline";  // no network, or the name does not resolve
inline constexpr const char* kUnreachable = "unreachable";    // nothing took the connection
inline constexpr const char* kRefused = "refused";            // 4xx
inline constexpr const char* kFailing = "failing";            // 5xx
inline constexpr const char* kSecure = "secure";              // TLS could not be set up
inline constexpr const char* kProxy = "proxy";                // the proxy cannot be reached
inline constexpr const char* kProxyAuth = "proxyauth";        // the proxy asks for credentials
inline constexpr const char* kProxyRefused = "proxyrefused";  // ... and refused those given
inline constexpr const char* kStopped = "stopped";            // the server stopped sending
inline constexpr const char* kDiskFull = "diskfull";
inline constexpr const char* kDamaged = "damaged";  // the package or an answer did not check out
inline constexpr const char* kOther = "other";
}  // namespace DownloadCause

struct DownloadFailure {
    std::string cause = DownloadCause::kOther;
    int32_t status = 0;  // the HTTP status of "refused" and "failing"
    std::string detail;  // the technical line

    // {"cause", "status", "detail", "log"}: the value of the "errorcause" page message.
    nlohmann::json ToPageValue() const;
};

// Sorts a failure of the package download (or of a request before it) by its cause.
DownloadFailure DescribeDownloadFailure(std::exception_ptr failure);

// The terminal's words for a cause: what happened and what to do, in the catalogue's language.
std::string DownloadFailureText(
    const DownloadFailure& failure,
    const StringLocalization::Catalogue& words = StringLocalization::Catalogue());

}  // namespace Kestrin::ClientInstaller
