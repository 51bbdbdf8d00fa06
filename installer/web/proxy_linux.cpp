// The desktop's proxy setting through GIO's proxy resolver: GNOME's settings when the session
// is GNOME's, else libproxy (its configuration modules, PAC files and the environment).

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/thread_name.h"
#include "foundation/unique_pointer.h"
#include "proxy.h"

namespace Kestrin::Web::Platform {

namespace {

using Utilities::Pointer::CFUniquePointer;
using StringList = CFUniquePointer<gchar**, g_strfreev>;
using Error = CFUniquePointer<GError*, g_error_free>;

void UnrefCancellable(GCancellable* cancellable) {
    g_object_unref(cancellable);
}
using Cancellable = CFUniquePointer<GCancellable*, UnrefCancellable>;

std::vector<std::string> LookUp(const std::string& url, GCancellable* cancellable) {
    std::vector<std::string> proxies;
    // The default resolver belongs to GIO and lives as long as the process.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (resolver == nullptr) {
        return proxies;
    }
    GError* raw_error = nullptr;
    const StringList list(g_proxy_resolver_lookup(resolver, url.c_str(), cancellable, &raw_error));
    const Error error(raw_error);
    if (error || !list) {
        return proxies;
    }
    for (gchar** entry = list.get(); *entry != nullptr; ++entry) {
        proxies.emplace_back(*entry);
    }
    return proxies;
}

}  // namespace

// Owned jointly by the lookup's thread and the request, so that either may end first.
struct DesktopProxyLookup::Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::string proxy;
    Cancellable cancellable{g_cancellable_new()};
};

DesktopProxyLookup::DesktopProxyLookup(const std::string& url)
    : shared_(std::make_shared<Shared>()) {
    // Detached: a resolver that ignores the cancel must not hold up the request that gave up.
    std::thread([shared = shared_, url] {
        Threads::NameCurrentThread("ProxyLookup");
        const std::string proxy = ChooseProxy(LookUp(url, shared->cancellable.get()));
        {
            std::lock_guard lock(shared->mutex);
            shared->proxy = proxy;
            shared->done = true;
        }
        shared->done_changed.notify_all();
    }).detach();
}

DesktopProxyLookup::~DesktopProxyLookup() {
    g_cancellable_cancel(shared_->cancellable.get());
}

bool DesktopProxyLookup::Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    return shared_->done_changed.wait_for(lock, limit, [this] { return shared_->done; });
}

std::string DesktopProxyLookup::Proxy() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->proxy;
}

}  // namespace Kestrin::Web::Platform
