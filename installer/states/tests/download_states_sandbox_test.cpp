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
        ServerLogging::ServerLoggerSettings settings;
        settings.event_url = "https://events.tovi.example/event";
        settings.threat_event_url = "https://api.tovi.example/api/threat/event-fs";
        context_.server_logger = std::make_shared<ServerLogging::ServerLogger>(settings);
    }
    void TearDown() override {
        context_.server_logger->Shutdown();
        g_main_context_release(nullptr);
    }

    void Start(std::vector<std::string> rules) {
        Testing::VendorSimProcess::Options options;
        options.rules = std::move(rules);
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

}  // namespace
}  // namespace Kestrin::ClientInstaller
