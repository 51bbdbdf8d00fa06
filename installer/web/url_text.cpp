#include "web/url_text.h"

namespace Kestrin::Web {

namespace {

// Where the authority's user information ends ('@'), or npos; an address without a scheme
// ("user:password@host:port", as proxy variables are often written) counts from its start.
std::string::size_type CredentialsEnd(const std::string& url, std::string::size_type& begin) {
    const auto scheme = url.find("://");
    begin = scheme == std::string::npos ? 0 : scheme + 3;
    const auto end = url.find_first_of("/?#", begin);
    const auto at = url.substr(begin, end == std::string::npos ? end : end - begin).rfind('@');
    return at == std::string::npos ? at : begin + at;
}

}  // namespace

std::string UrlForDisplay(const std::string& url) {
    std::string::size_type begin = 0;
    const auto at = CredentialsEnd(url, begin);
    if (at == std::string::npos) {
        return url;
    }
    return url.substr(0, begin) + url.substr(at + 1);
}

bool UrlHasCredentials(const std::string& url) {
    std::string::size_type begin = 0;
    return CredentialsEnd(url, begin) != std::string::npos;
}

}  // namespace Kestrin::Web
