// The desktop's proxy lookup (a PAC file, WPAD) as a request waits for it: a resolver of the
// test's own, GIO's default here, takes as long as it is let.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "web/web_client.h"

namespace {

std::atomic<bool> lookup_cancelled{false};

// Answers only when cancelled, or after a minute.
gchar** SlowLookup(GProxyResolver*, const gchar*, GCancellable* cancellable, GError** error) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        if (g_cancellable_set_error_if_cancelled(cancellable, error)) {
            lookup_cancelled = true;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    static const gchar* direct[] = {"direct://", nullptr};
    return g_strdupv(const_cast<gchar**>(direct));
}

gboolean Supported(GProxyResolver*) {
    return TRUE;
}

}  // namespace

extern "C" {
struct SlowResolver {
    GObject parent;
};
struct SlowResolverClass {
    GObjectClass parent_class;
};
static void slow_resolver_iface_init(GProxyResolverInterface* iface) {
    iface->is_supported = Supported;
    iface->lookup = SlowLookup;
}
G_DEFINE_TYPE_WITH_CODE(SlowResolver, slow_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, slow_resolver_iface_init))
static void slow_resolver_init(SlowResolver*) {}
static void slow_resolver_class_init(SlowResolverClass*) {}
}

namespace Kestrin::Web {
namespace {

class DesktopProxyLookupTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
        // Before GIO picks its default: the highest priority wins.
        g_io_extension_point_register(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
        g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME,
                                       slow_resolver_get_type(), "tovi-test-slow", 10000);
        ASSERT_EQ(G_OBJECT_TYPE(g_proxy_resolver_get_default()), slow_resolver_get_type());
    }
};

// The lookup runs while the request polls: the silence is reported, a cancel ends the request at
// once, and the lookup itself is cancelled.
TEST_F(DesktopProxyLookupTest, ASlowLookupIsReportedAndCancelled) {
    CFWebClient client;
    client.stallNoticeMs = 200;
    std::vector<uint64_t> notices;
    client.stallCallback = [&](uint64_t idle) {
        notices.push_back(idle);
        if (idle >= 1000) client.cancelRequested = true;
    };
    const auto start = std::chrono::steady_clock::now();
    try {
        client.GetData("https://api.tovi.example/never");
        FAIL() << "not cancelled";
    } catch (const CFWebClientException& error) {
        EXPECT_EQ(error.errorType, CFWebClientErrorType::Cancelled);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(notices.empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lookup_cancelled && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(lookup_cancelled) << "the lookup went on";
}

// The lookup counts toward the request's time like any silence.
TEST_F(DesktopProxyLookupTest, ASlowLookupRunsOutOfTheRequestsTime) {
    CFWebClient client;
    client.timeoutMs = 500;
    const auto start = std::chrono::steady_clock::now();
    try {
        client.GetData("https://api.tovi.example/never");
        FAIL() << "no timeout";
    } catch (const CFWebClientException& error) {
        EXPECT_EQ(error.errorType, CFWebClientErrorType::Timeout);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace Kestrin::Web
