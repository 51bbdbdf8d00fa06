#pragma once

// Which proxy a request goes through. The environment decides first (https_proxy, http_proxy,
// all_proxy and no_proxy, as command-line tools read them); without a proxy there, the desktop's
// setting for that address (proxy_linux.cpp: GIO's resolver, so GNOME's settings and PAC files
// through libproxy), looked up while the request waits as it waits for an answer.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Kestrin::Web::Platform {

// The first usable entry of the desktop's answer: "" for a direct connection, else the proxy's
// URL ("http://host:port", "socks5://...").
std::string ChooseProxy(const std::vector<std::string>& proxies);

// The environment's proxy for the address; nothing when the environment names none for its
// scheme, "" when no_proxy exempts the host.
struct EnvironmentProxy {
    bool named = false;
    std::string proxy;
};
EnvironmentProxy EnvironmentProxyFor(const std::string& scheme, const std::string& host);

// The desktop's proxy for one address, looked up on a thread of its own: a PAC file or WPAD may
// take their time, and the request's thread goes on polling (its stall report and its cancel
// keep working). The destructor cancels a lookup still running and never waits for it.
class DesktopProxyLookup {
  public:
    explicit DesktopProxyLookup(const std::string& url);
    ~DesktopProxyLookup();
    DesktopProxyLookup(const DesktopProxyLookup&) = delete;
    DesktopProxyLookup& operator=(const DesktopProxyLookup&) = delete;

    // Whether the answer is there, waiting at most `limit` for it.
    bool Wait(std::chrono::milliseconds limit);
    // The chosen proxy ("" for none or a failed lookup); only after Wait returned true.
    std::string Proxy() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace Kestrin::Web::Platform
