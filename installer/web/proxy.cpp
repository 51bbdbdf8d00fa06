#include "proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace Kestrin::Web::Platform {

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// no_proxy: names separated by commas (or spaces); a name covers itself and every name under
// it, with or without a leading dot; "*" covers every host.
bool Exempted(const std::string& host) {
    std::string list = Variable("no_proxy");
    if (list.empty()) list = Variable("NO_PROXY");
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find_first_of(", ", begin);
        if (end == std::string::npos) end = list.size();
        std::string entry = Lower(list.substr(begin, end - begin));
        begin = end + 1;
        if (entry == "*") return true;
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() &&
            host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// The schemes a request can go through, as GIO and libcurl both spell them.
bool Usable(const std::string& proxy) {
    for (const char* scheme :
         {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"}) {
        if (proxy.rfind(scheme, 0) == 0) return true;
    }
    return false;
}

}  // namespace

EnvironmentProxy EnvironmentProxyFor(const std::string& scheme, const std::string& host) {
    EnvironmentProxy result;
    // Only the lower-case http_proxy: a web server's CGI sets HTTP_PROXY from a request header.
    std::string proxy = scheme == "https" ? Variable("https_proxy") : Variable("http_proxy");
    if (proxy.empty() && scheme == "https") proxy = Variable("HTTPS_PROXY");
    if (proxy.empty()) proxy = Variable("all_proxy");
    if (proxy.empty()) proxy = Variable("ALL_PROXY");
    if (proxy.empty()) {
        return result;
    }
    result.named = true;
    if (!Exempted(host)) {
        result.proxy = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    }
    return result;
}

std::string ChooseProxy(const std::vector<std::string>& proxies) {
    for (const std::string& proxy : proxies) {
        if (proxy == "direct://") return "";
        if (Usable(proxy)) return proxy;
    }
    return "";
}

}  // namespace Kestrin::Web::Platform
