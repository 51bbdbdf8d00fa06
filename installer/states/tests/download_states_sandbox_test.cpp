// The download states against vendor-sim over TLS, driven tick by tick on this thread, with the
// page's cancel arriving from another thread as it would from the window.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <typeinfo>

#include "cancelled_download_state.h"
#include "download_client_state.h"
#include "download_definition_state.h"
#include "installer_app/js_message_handler.h"
#include "installer_app/page_calls.h"
#include "installer_app/state_controller.h"
#include "installer_app_testing/app_test_support.h"
#include "telemetry/server_logger.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"
#include "web/web_client.h"

namespace Kestrin::ClientInstaller {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Utilities::State::StateQueue;

class DownloadStatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_main_context_acquire(nullptr));
        staging_ = "/tmp/download-states";
        fs::remove_all(staging_);
        fs::create_directories(staging_);
        context_.staging_dir = staging_;
        context_.device_id = "0123456789abcdef0123456789abcdef";
        context_.shell = shell_;
        Testing::UseFakeHelper(context_, helper_);
        std::make_shared<JSMessageHandler>()->RegisterPageCalls(&context_);
        NewLogger();
    }
    void NewLogger() {
        ServerLogging::ServerLoggerSettings settings;
        settings.event_url = "https://events.tovi.example/event";
        settings.threat_event_url = "https://api.tovi.example/api/threat/event-fs";
        context_.server_logger = std::make_shared<ServerLogging::ServerLogger>(settings);
    }
    // A fresh staging folder, page and event sender for the next case of a table.
    void NextCase() {
        fs::remove_all(staging_);
        fs::create_directories(staging_);
        shell_ = std::make_shared<Testing::RecordingShell>();
        context_.shell = shell_;
        NewLogger();
    }
    void TearDown() override {
        context_.server_logger->Shutdown();
        g_main_context_release(nullptr);
    }

    void Start(std::vector<std::string> rules) {
        Testing::VendorSimProcess::Options options;
        options.rules = std::move(rules);
        sim_.reset();
        sim_ = std::make_unique<Testing::VendorSimProcess>(options);
    }

    // Enters the queue's first state and steps once more, delivering the page messages.
    void Run(StateQueue queue) {
        controller_->AssignStateQueue(std::move(queue), true);
        controller_->NextState();
        controller_->Step();
        controller_->Step();
        Testing::DrainMainLoop();
    }

    std::vector<json> Events(const std::string& name) {
        context_.server_logger->Shutdown();
        std::vector<json> events;
        for (const auto& event : sim_->Events()) {
            if (event["event"] == name) events.push_back(event["fields"]);
        }
        return events;
    }

    // Cancels as the page does, once the state has reached the network.
    std::thread CancelSoon() {
        return std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Messages::WebViewJSInterface::GetInstance().SendMessageCallback(
                json::array({"canceldownload"}));
        });
    }

    // The package's size, asked under another path so that its bytes are not counted with the
    // run's.
    int64_t PackageSize() {
        Web::CFWebClient client;
        return static_cast<int64_t>(client.GetData(sim_->Url("/downloads/probe.zip")).size());
    }
    void AddRules(const json& rules) {
        Web::CFWebClient client;
        const std::string body = rules.dump();
        client.UploadData(sim_->Url("/_control/rules"), body.data(), body.size());
    }
    // Body bytes the run was sent for the package, over every answer.
    int64_t PackageBytesSent() { return sim_->BytesSent("/downloads/tovi"); }
    std::vector<int> PackageStatuses() {
        std::vector<int> statuses;
        for (const auto& answer : sim_->Sent()) {
            if (answer["path"].get<std::string>().rfind("/downloads/tovi", 0) == 0) {
                statuses.push_back(answer["status"]);
            }
        }
        return statuses;
    }
    void RunPackageState() {
        context_.download_total = 1;
        StateQueue queue;
        queue.push(std::make_shared<DownloadClientState>());
        Run(std::move(queue));
    }
    std::vector<std::string> EventNames() {
        context_.server_logger->Shutdown();
        std::vector<std::string> names;
        for (const auto& event : sim_->Events()) names.push_back(event["event"]);
        return names;
    }
    // What the staging folder holds besides the unpacked package's items.
    bool StagingHoldsAnArchive() {
        for (const auto& entry : fs::directory_iterator(staging_)) {
            if (entry.is_regular_file() && entry.path().filename().string().size() == 36) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<StateController> controller_ = std::make_shared<StateController>(0, nullptr);
    Context& context_ = controller_->GetRunContext();
    std::shared_ptr<Testing::RecordingShell> shell_ = std::make_shared<Testing::RecordingShell>();
    std::shared_ptr<Testing::FakeHelperConnection> helper_ =
        std::make_shared<Testing::FakeHelperConnection>();
    std::unique_ptr<Testing::VendorSimProcess> sim_;
    std::string staging_;
};

TEST_F(DownloadStatesTest, ACancelDuringThePackageTransferEndsTheDownloadAndAsksTheHelperToLeave) {
    Start({R"({"path":"/downloads/","drip_ms":20})"});
    context_.download_total = 1;
    StateQueue queue;
    queue.push(std::make_shared<DownloadClientState>());
    std::thread cancel = CancelSoon();
    Run(std::move(queue));
    cancel.join();

    EXPECT_EQ(shell_->Values("error"),
              std::vector<json>{"Unable To Download - request failure error:4"});
    const auto failures = Events("Install_Internal_Download_Fail");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["fail_reason"], "3");
    EXPECT_EQ(failures[0]["fail_details"], "4");
    EXPECT_EQ(Events("Install_Cancel_Download").size(), 1u);
    EXPECT_EQ(helper_->RequestIds(),
              std::vector<uint64_t>{Communication::RootUninstallHelperMessage::kId});
    EXPECT_FALSE(context_.signals.DownloadCancelled())
        << "the cancelled-download state has taken over";
    EXPECT_EQ(context_.install_total, 4) << "and planned the retry";
}

TEST_F(DownloadStatesTest, NothingToDownloadCompletesWithTheEmptyVersion) {
    Start({R"({"path":"/api/updates/","update":"none"})"});
    context_.download_total = 6;
    context_.download_progress = 5.0;
    StateQueue queue;
    queue.push(std::make_shared<DownloadClientState>());
    Run(std::move(queue));

    EXPECT_DOUBLE_EQ(context_.download_progress, 6.01);
    EXPECT_EQ(shell_->Values("downloadpctres"), std::vector<json>{100.0});
    const auto complete = Events("Install_Internal_Download_Complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["version"], "0.0.0");
}

TEST_F(DownloadStatesTest, ACancelledFeedStillAdvancesAndTheNextStateTurnsToTheRetry) {
    Start({R"({"path":"/api/sig/cert/","stall_ms":5000})"});
    StateQueue queue;
    queue.push(std::make_shared<DownloadBlacklistCertificateDefinitionsState>(staging_, context_));
    queue.push(std::make_shared<DownloadClientState>());
    std::thread cancel = CancelSoon();
    Run(std::move(queue));
    cancel.join();
    controller_->Step();  // the package state sees the cancel and jumps
    controller_->Step();  // the cancelled-download state enters

    const auto failures = Events("Install_Definition_Download_Fail");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["type"], "bcert");
    EXPECT_EQ(failures[0]["fail_reason"], "4");
    EXPECT_EQ(failures[0]["fail_details"], "4");
    EXPECT_TRUE(Events("Install_Internal_Download_Init").empty()) << "no package was asked for";
    EXPECT_EQ(context_.download_total, 6) << "the retry plan is in place";
    EXPECT_TRUE(helper_->Requests().empty()) << "the helper stays for the retry";
}

// A package transfer that breaks continues where it stopped, by itself: the run completes with
// the package's bytes sent hardly more than once, and the events of a clean download.
TEST_F(DownloadStatesTest, ABrokenPackageTransferContinuesWhereItStopped) {
    Start({});
    const int64_t size = PackageSize();
    struct Case {
        const char* name;
        json rules;
        std::vector<int> statuses;
    } cases[] = {
        {"cut once", {{{"path", "/downloads/"}, {"cut_at", size / 2}, {"count", 1}}}, {200, 206}},
        {"cut three times",
         {{{"path", "/downloads/"}, {"truncate", size / 4}, {"count", 3}}},
         {200, 206, 206, 206}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Start({});
        AddRules(test.rules);
        RunPackageState();
        EXPECT_TRUE(shell_->Values("error").empty());
        EXPECT_TRUE(fs::exists(staging_ + "/tovi_s")) << "unpacked";
        EXPECT_FALSE(StagingHoldsAnArchive());
        EXPECT_EQ(PackageStatuses(), test.statuses);
        EXPECT_LT(PackageBytesSent(), size * 11 / 10);
        EXPECT_EQ(EventNames(), (std::vector<std::string>{"Install_Internal_Download_Init",
                                                          "Install_Internal_Download_Complete"}));
        NextCase();
    }
}

// Continuing is for the same file only: a server that ignores ranges, or whose file got a new
// validator, sends the whole file again and the run still completes.
TEST_F(DownloadStatesTest, AServerThatCannotContinueSendsTheWholeFileAgain) {
    Start({});
    const int64_t size = PackageSize();
    for (const json& second : {json{{"path", "/downloads/"}, {"ranges", "ignore"}},
                               json{{"path", "/downloads/"}, {"validator", "replaced"}}}) {
        SCOPED_TRACE(second.dump());
        Start({});
        AddRules({{{"path", "/downloads/"}, {"cut_at", size / 2}, {"count", 1}}, second});
        RunPackageState();
        EXPECT_TRUE(shell_->Values("error").empty());
        EXPECT_TRUE(fs::exists(staging_ + "/tovi_s"));
        EXPECT_EQ(PackageStatuses(), (std::vector<int>{200, 200}));
        NextCase();
    }
}

// A file changed on the server between two attempts is fetched anew, not spliced onto the old
// half; a package that then fails its digest is discarded, and nothing partial is left.
TEST_F(DownloadStatesTest, AFailedDigestAfterACutLeavesNothingBehind) {
    Start({});
    const int64_t size = PackageSize();
    for (const json& rules :
         {json{{{"path", "/downloads/"}, {"cut_at", size / 2}, {"count", 1}},
               {{"path", "/downloads/"}, {"revision", 1}}},
          json{{{"path", "/api/updates/"}, {"update", "upper"}},
               {{"path", "/downloads/"}, {"cut_at", size / 2}, {"count", 1}}}}) {
        SCOPED_TRACE(rules.dump());
        Start({});
        AddRules(rules);
        RunPackageState();
        EXPECT_EQ(shell_->Values("error"),
                  std::vector<json>{"Unable To Download - download validation failure"});
        const auto causes = shell_->Values("errorcause");
        ASSERT_EQ(causes.size(), 1u);
        EXPECT_EQ(causes[0]["cause"], "damaged");
        const auto failures = Events("Install_Internal_Download_Fail");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0]["fail_reason"], "9");
        EXPECT_FALSE(context_.partial_package.has_value());
        EXPECT_FALSE(StagingHoldsAnArchive());
        if (rules[1].contains("revision")) {
            EXPECT_EQ(PackageStatuses(), (std::vector<int>{200, 200})) << "not spliced";
        }
        NextCase();
    }
}

// "Try again" after a stopped transfer continues the same file: what the first attempt brought
// stays in the staging folder, and the second asks only for the rest.
TEST_F(DownloadStatesTest, TryingAgainContinuesTheStoppedTransfer) {
    Start({});
    const int64_t size = PackageSize();
    // The first half arrives at once, then a byte now and then until the user stops.
    AddRules({{{"path", "/downloads/"}, {"cut_at", size / 2}, {"count", 1}},
              {{"path", "/downloads/"}, {"drip_ms", 20}, {"count", 1}}});
    std::thread cancel([this] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (PackageStatuses().size() < 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        Messages::WebViewJSInterface::GetInstance().SendMessageCallback(
            json::array({"canceldownload"}));
    });
    RunPackageState();
    cancel.join();
    controller_->Step();  // the cancelled-download state clears the staging folder
    ASSERT_TRUE(context_.partial_package.has_value());
    const auto kept = context_.partial_package->path;
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_GE(context_.partial_package->file.size, size / 2);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(kept)), context_.partial_package->file.size);

    context_.signals.ClearDownloadCancelled();
    RunPackageState();
    EXPECT_TRUE(fs::exists(staging_ + "/tovi_s"));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(context_.partial_package.has_value());
    const auto statuses = PackageStatuses();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses.back(), 206);
    EXPECT_LT(PackageBytesSent(), size * 11 / 10);
}

}  // namespace
}  // namespace Kestrin::ClientInstaller
