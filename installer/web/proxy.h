#pragma once

// Which proxy a request goes through. The environment decides first (https_proxy, http_proxy,
// all_proxy and no_proxy, as command-line tools read them); without a proxy there, the desktop's
// setting for that address (proxy_linux.cpp: GIO's resolver, so GNOME's settings and PAC files
// through libproxy).

#include <string>
#include <vector>

namespace Kestrin::Web::Platform {

// "" for a direct connection, else the proxy's URL ("http://host:port", "socks5://...").
// `scheme` and `host` are the request URL's, in lower case.
std::string ProxyFor(const std::string& url, const std::string& scheme, const std::string& host);

// The environment's proxy for the address; nothing when the environment names none for its
// scheme, "" when no_proxy exempts the host.
struct EnvironmentProxy {
    bool named = false;
    std::string proxy;
};
EnvironmentProxy EnvironmentProxyFor(const std::string& scheme, const std::string& host);

// The desktop's proxies for `url`, best first, in GIO's form ("direct://", "http://host:port").
std::vector<std::string> DesktopProxiesFor(const std::string& url);

}  // namespace Kestrin::Web::Platform
