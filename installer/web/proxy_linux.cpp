// The desktop's proxy setting through GIO's proxy resolver: GNOME's settings when the session
// is GNOME's, else libproxy (its configuration modules, PAC files and the environment).

#include <gio/gio.h>

#include "foundation/unique_pointer.h"
#include "proxy.h"

namespace Kestrin::Web::Platform {

namespace {

using Utilities::Pointer::CFUniquePointer;
using StringList = CFUniquePointer<gchar**, g_strfreev>;
using Error = CFUniquePointer<GError*, g_error_free>;

}  // namespace

std::vector<std::string> DesktopProxiesFor(const std::string& url) {
    std::vector<std::string> proxies;
    // The default resolver belongs to GIO and lives as long as the process.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (resolver == nullptr) {
        return proxies;
    }
    GError* raw_error = nullptr;
    const StringList list(g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &raw_error));
    const Error error(raw_error);
    if (error || !list) {
        return proxies;
    }
    for (gchar** entry = list.get(); *entry != nullptr; ++entry) {
        proxies.emplace_back(*entry);
    }
    return proxies;
}

}  // namespace Kestrin::Web::Platform
