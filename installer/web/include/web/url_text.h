#pragma once

#include <string>

// URLs as they may be shown: a log, a page or a terminal never gets the user name and password
// a URL can carry ("http://user:password@proxy:3128").
namespace Kestrin::Web {

// `url` without the user information of its authority; anything else as it was.
std::string UrlForDisplay(const std::string& url);

// Whether `url` names a user (and perhaps a password) for its host.
bool UrlHasCredentials(const std::string& url);

}  // namespace Kestrin::Web
