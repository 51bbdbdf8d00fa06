/*
 * Drives the calls the installer's page can make by sending JSON arrays through the process-wide
 * WebViewJSInterface, with the call's name first and its arguments after it. The fixture registers
 * a handler against its own Context before each test, so a test prepares state by writing Context
 * fields and then judges the JSON answer, the changed fields and the values the recording shell
 * kept. Callbacks put on the Context's work queue wait there until something processes the queue,
 * so the later tests run it themselves and check order, locking and the exit on close.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "installer_app/context.h"
#include "installer_app/js_message_handler.h"
#include "installer_app/page_calls.h"
#include "installer_app_testing/app_test_support.h"
#include "messaging/shared_names.h"
#include "test_support/files.h"
#include "web/api_web_client.h"

namespace Kestrin::ClientInstaller {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Testing::RecordingShell;

// The interface is a singleton while the context, shell and handler are new for each test.
// Registering again in SetUp points the calls at the current context instead of one that an
// earlier test has already destroyed.
class JSMessageHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // shell_ and context_.shell share one object, so what a call sends to the context's shell
        // can be read back here through Values.
        shell_ = std::make_shared<RecordingShell>();
        context_.shell = shell_;
        handler_->RegisterPageCalls(&context_);
    }

    // The answer is the return value, so a test needs neither a web view nor a wait to see it.
    json Call(const json& call) {
        return Messages::WebViewJSInterface::GetInstance().SendMessageCallback(call);
    }

    // Declared before the handler, so it is destroyed after it: the handler holds a plain pointer
    // to this context.
    Context context_{0, nullptr};
    std::shared_ptr<JSMessageHandler> handler_ = std::make_shared<JSMessageHandler>();
    std::shared_ptr<RecordingShell> shell_;
};

TEST_F(JSMessageHandlerTest, TerminalLogWritesEachArgumentAsThePageWouldSpellIt) {
    ::testing::internal::CaptureStdout();
    // A call with nothing to answer gives JSON null. The text and the number are joined without
    // quotes or a separator: "a" and 1 become a1.
    EXPECT_EQ(Call(json::array({"terminallog", "a", 1})), nullptr);
    // Arrays and objects follow the page's own string conversion and not JSON: [1, "x"] is written
    // as 1,x and an empty object as [object Object].
    Call(json::array({"terminallog", 1.5, true, nullptr, json::array({1, "x"}), json::object()}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Log: a1\nLog: 1.5truenull1,x[object Object]\n");
}

TEST_F(JSMessageHandlerTest, QueriesAnswerTheRunsIdentifiers) {
    // These fields are set after SetUp registered the calls, so the answers must be read from the
    // context at the time of the call.
    context_.device_id = "device";
    context_.suggested_device_id = "suggested";
    context_.session_id = "session";
    context_.download_browser = 3;
    EXPECT_EQ(Call(json::array({"getdeviceid"})), "device");
    EXPECT_EQ(Call(json::array({"getsuggesteddeviceid"})), "suggested");
    EXPECT_EQ(Call(json::array({"getsessionid"})), "session");
    EXPECT_EQ(Call(json::array({"getdownloadbrowser"})), 3);
}

// The optional third element is a browser code. With dl the choice comes from download_browser, so
// 2 gives Safari and 0 gives no identifier. A missing or unknown code gives an empty identifier
// even when download_browser is 1, and FF shows that capitals are accepted.
TEST_F(JSMessageHandlerTest, OpenUrlPicksTheBrowserByCodeAndDownloadBrowser) {
    struct Case {
        json call;
        int32_t download_browser;
        std::string browser;
    } cases[] = {
        {json::array({"openurl", "https://a.example/"}), 1, ""},
        {json::array({"openurl", "https://a.example/", "gc"}), 0, "com.google.Chrome"},
        {json::array({"openurl", "https://a.example/", "FF"}), 0, "org.mozilla.firefox"},
        {json::array({"openurl", "https://a.example/", "cr"}), 0, "org.chromium.Chromium"},
        {json::array({"openurl", "https://a.example/", "dl"}), 2, "com.apple.Safari"},
        {json::array({"openurl", "https://a.example/", "dl"}), 0, ""},
        {json::array({"openurl", "https://a.example/", "xx"}), 1, ""},
    };
    for (const auto& test : cases) {
        context_.download_browser = test.download_browser;
        EXPECT_EQ(Call(test.call), true);
        // The shell keeps the values of earlier cases too, so only the last one belongs to this
        // call. Each is a pair of address and bundle identifier.
        EXPECT_EQ(shell_->Values("url").back(), json::array({"https://a.example/", test.browser}))
            << test.call.dump() << " with download browser " << test.download_browser;
    }
}

TEST_F(JSMessageHandlerTest, CancelsSetTheirFlagsAndCancelDownloadStopsTheRunningClient) {
    const auto client = std::make_shared<Web::KestrinAPIWebClient>();
    context_.download_client = client;
    EXPECT_EQ(Call(json::array({"canceldownload"})), true);
    EXPECT_TRUE(context_.signals.DownloadCancelled());
    EXPECT_TRUE(client->cancelRequested);
    // Cleared by hand so that a second cancel reaching the client would show as true again. The
    // repeated call still answers true.
    client->cancelRequested = false;
    EXPECT_EQ(Call(json::array({"canceldownload"})), true);
    EXPECT_FALSE(client->cancelRequested) << "a second cancel does nothing";

    // The download was cancelled above, yet this flag is still down: the two cancels are recorded
    // separately.
    EXPECT_FALSE(context_.signals.InstallCancelled());
    EXPECT_EQ(Call(json::array({"cancelinstall"})), true);
    EXPECT_TRUE(context_.signals.InstallCancelled());
}

TEST_F(JSMessageHandlerTest, OpenClientAppGivesQuittingBackAndQueuesTheLaunch) {
    // Blocked first, so that the false checked after the call can only come from the call itself.
    context_.signals.SetQuitBlocked(true);
    // Left unescaped, the & would end the value and begin another query parameter; the space
    // becomes %20 and the & becomes %26.
    context_.device_id = "id with&more";
    context_.download_browser = 1;
    EXPECT_EQ(Call(json::array({"openclientapp"})), true);
    EXPECT_FALSE(context_.signals.QuitBlocked());
    // The address opens at once; the device identifier stays one query value.
    ASSERT_EQ(shell_->Values("url").size(), 1u);
    // No browser code was passed, so the identifier follows from download_browser being 1.
    EXPECT_EQ(shell_->Values("url")[0][1], "com.google.Chrome");
    EXPECT_NE(
        shell_->Values("url")[0][0].get<std::string>().find("/r/install?deviceId=id%20with%26more"),
        std::string::npos);
    // The launch and the return to the front wait for the installer thread.
    EXPECT_EQ(context_.work_queue.QueuedCallbackCount(), 2u);
    Testing::DrainMainLoop();
    // The whole list is compared, so a second closable message, or a false before the true, would
    // fail here as well.
    EXPECT_EQ(shell_->Values("closable"), std::vector<json>{true});
}

TEST_F(JSMessageHandlerTest, QueuedCallbacksRunOneAtATimeInOrderOutsideTheQueuesLock) {
    InstallerWorkQueue& queue = context_.work_queue;
    std::vector<int> ran;
    // A running callback holds no lock: it can queue another and be counted meanwhile.
    queue.QueueCallback([&] {
        ran.push_back(1);
        // A callback is taken off the count only after it returns. While the first runs, it and
        // the second make 2; the third is queued just after this check.
        EXPECT_EQ(queue.QueuedCallbackCount(), 2u) << "itself and the second";
        queue.QueueCallback([&] { ran.push_back(3); });
    });
    queue.QueueCallback([&] { ran.push_back(2); });
    // Run on another thread so that a callback stuck on the lock shows up as a timeout instead of
    // hanging the test at this call.
    auto first = std::async(std::launch::async, [&] { queue.ProcessCallbackQueue(); });
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the callback waits for the queue's own lock";
    // One call runs one callback, although the second and third were both waiting by the time the
    // first returned.
    EXPECT_EQ(ran, std::vector<int>{1});
    // The first two of these calls run callbacks 2 and 3; the last finds the queue empty and must
    // do nothing.
    queue.ProcessCallbackQueue();
    queue.ProcessCallbackQueue();
    queue.ProcessCallbackQueue();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.QueuedCallbackCount(), 0u);
}

TEST_F(JSMessageHandlerTest, CloseEndsTheProcessOnlyAfterTheQueuedCallbacksRan) {
    // A helper started for the run, not yet asked to leave, is asked before the process ends.
    auto helper = std::make_shared<Testing::FakeHelperConnection>();
    // Captures the plain pointer because the helper owns this function: a shared pointer inside it
    // would keep the helper alive for ever.
    helper->on_uninstall = [helper = helper.get()] {
        std::fprintf(stderr, "helper asked to leave\n");
        helper->Acknowledge();
    };
    Testing::UseFakeHelper(context_, helper);
    // The block runs in a child process, whose exit code and standard error are checked. That is
    // why the callbacks print to stderr, and why one pattern across the lines also proves their
    // order.
    EXPECT_EXIT(
        {
            context_.work_queue.QueueCallback([] { std::fprintf(stderr, "first ran\n"); });
            context_.work_queue.QueueCallback([] { std::fprintf(stderr, "second ran\n"); });
            std::thread ticks([this] {
                // The ticks stand in for the installer thread. The first comes after 150 ms,
                // leaving time for close to arrive while both callbacks are still queued; an exit
                // that did not wait would lose their lines. Two ticks take the two callbacks and
                // two are to spare.
                for (int tick = 0; tick < 4; ++tick) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    context_.work_queue.ProcessCallbackQueue();
                }
            });
            ticks.detach();
            Call(json::array({"close"}));
            // The run ends on a thread of its own.
            while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
        },
        ::testing::ExitedWithCode(0), "first ran\nsecond ran\nhelper asked to leave");
}

// Each of the user's browsers at its Linux profile folder: left out when absent, true once one
// of its profiles carries the extension. Safari has no Linux profile.
TEST_F(JSMessageHandlerTest, BrowserExtensionsAreLookedForInTheUsersProfiles) {
    const Kestrin::Testing::TempDir temp("extensions");
    const fs::path home = temp.Path();
    const char* saved = std::getenv("HOME");
    // With HOME at an empty folder the lookup sees just the profiles made here, not those of
    // whoever runs the tests.
    setenv("HOME", home.c_str(), 1);
    const auto probe = [&] { return Call(json::array({"arebrowserextsinstalled"})); };
    const std::string chrome_extension = "Extensions/" + Shared::kChromeExtensionId;
    EXPECT_EQ(probe(), json::object());

    // A decoy: the Safari folder and extension file exist, yet no safari key may appear in the
    // answer below.
    fs::create_directories(home / "Library/Safari/Extensions");
    std::ofstream(home / "Library/Safari/Extensions/Tovi Web Protection.safariextz").close();
    // Chrome even has an Extensions folder here, but it is empty, so the browser counts as present
    // and its extension as missing.
    fs::create_directories(home / ".config/google-chrome/Default/Extensions");
    std::ofstream(home / ".config/google-chrome/Local State").close();
    fs::create_directories(home / ".config/chromium/Default");
    fs::create_directories(home / ".mozilla/firefox/a1b2.default-release/extensions");
    EXPECT_EQ(probe(), json({{"chrome", false}, {"chromium", false}, {"firefox", false}}));

    // Placed in Profile 1 while Default still lacks it, so looking at the default profile alone
    // would not find it.
    fs::create_directories(home / ".config/google-chrome/Profile 1" / chrome_extension);
    EXPECT_EQ(probe(), json({{"chrome", true}, {"chromium", false}, {"firefox", false}}));
    fs::create_directories(home / ".config/chromium/Default" / chrome_extension);
    // Firefox keeps an extension as a file named after its identifier with .xpi added, where
    // Chrome and Chromium use a folder.
    std::ofstream(home / ".mozilla/firefox/a1b2.default-release/extensions" /
                  (Shared::kFirefoxExtensionId + ".xpi"))
        .close();
    EXPECT_EQ(probe(), json({{"chrome", true}, {"chromium", true}, {"firefox", true}}));

    saved ? setenv("HOME", saved, 1) : unsetenv("HOME");
}

}  // namespace
}  // namespace Kestrin::ClientInstaller
