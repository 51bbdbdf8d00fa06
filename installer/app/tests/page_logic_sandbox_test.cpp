// The page's own logic, run in the same engine and window as the Installer's: the test page
// drives the real page with messages and clicks and reports through the real bridge.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "installer_app/context.h"
#include "installer_app/page_calls.h"
#include "window_shell.h"
#include "window_testing/window_testing.h"

namespace Kestrin::ClientInstaller {
namespace {

TEST(InstallerPage, BehavesOnEveryMessageInTheRealEngine) {
    Testing::VirtualDisplay display;
    char name[] = "page_logic_test";
    char* argv[] = {name, nullptr};
    auto shell = CreateWindowShell(1, argv, {});
    ASSERT_TRUE(shell);

    std::optional<nlohmann::json> results;
    Messages::WebViewJSInterface::GetInstance().SetCallback(
        "pagetestresult", [&results](const Messages::PageCallArguments& arguments) {
            results = nlohmann::json::parse(arguments.at(0).get<std::string>());
            return nlohmann::json();
        });
    Context context(0, nullptr);
    context.bundle_path = TOVI_INSTALLER_BUNDLE;
    shell->SetupAppWindow(&context);
    shell->SetupMenu(&context);
    shell->SetupWebView(&context, TOVI_PAGE_TEST_DIR "/page_test.html");
    // As the run does once its page calls are registered.
    shell->RunReady(&context);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!results && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    ASSERT_TRUE(results) << "the page test did not report";
    ASSERT_GT(results->size(), 10u);
    for (const auto& result : *results) {
        EXPECT_TRUE(result.at("failures").empty())
            << result.at("name").get<std::string>() << ": " << result.at("failures").dump(2);
    }
}

}  // namespace
}  // namespace Kestrin::ClientInstaller
