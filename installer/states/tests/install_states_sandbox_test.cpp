/*
 * Drives the install and cancelled-download states through a StateController stepped by hand, with
 * a fake helper and a recording window at its two ends. Each run starts from Reset, which wires
 * the shared context to new fakes; a test then sets the totals, assigns a queue and steps. Results
 * are read back from three places: request ids from the helper, page values from the shell, and
 * totals and signals from the context. Page messages arrive when the main loop is drained, so
 * draining has to come before the shell's values are read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <typeinfo>

#include "cancelled_download_state.h"
#include "download_client_state.h"
#include "download_definition_state.h"
#include "install_states.h"
#include "installer_app/state_controller.h"
#include "installer_app_testing/app_test_support.h"
#include "plan.h"
#include "test_support/files.h"

namespace Kestrin::ClientInstaller {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Testing::FakeHelperConnection;
using Testing::RecordingShell;
using Utilities::State::StateQueue;

// Request ids as the fake helper reports them. The tests compare whole lists of these, so both the
// set of requests and their order are pinned.
constexpr uint64_t kFiles = 31, kDaemons = 32, kKext = 33, kUninstall = 34, kAgent = 65;

// A run's controller with a recording window and a fake helper, stepped by the test.
class InstallStatesTest : public ::testing::Test {
  protected:
    // This thread is the run's main thread: window work runs here at once, page messages when
    // the test drains the loop.
    void SetUp() override {
        // Owning the default main context is what lets this thread count as the main thread. The
        // call fails if another thread holds the context, and the fatal assertion then keeps the
        // test body from running.
        ASSERT_TRUE(g_main_context_acquire(nullptr));
        Reset();
    }

    // A fresh run: controller, window, helper and staging directory.
    void Reset() {
        controller_ = std::make_shared<StateController>(0, nullptr);
        // The address comes from the new controller, so it has to be taken again whenever
        // controller_ is replaced.
        context_ = &controller_->GetRunContext();
        shell_ = std::make_shared<RecordingShell>();
        helper_ = std::make_shared<FakeHelperConnection>();
        // Cleared for each run, so that a true value can only come from an uninstall request of
        // the runs started by this fixture.
        acknowledged_ = false;
        context_->staging_dir = staging_.string();
        context_->shell = shell_;
        // The fake helper acknowledges its removal on another thread, a moment later.
        helper_->on_uninstall = [this, weak = std::weak_ptr(helper_)] {
            // The callback is stored in the helper itself, so it holds a weak pointer; a shared
            // one would form a cycle and keep the helper alive. The thread takes a shared pointer
            // for its own lifetime, which lets Reset replace helper_ while an acknowledgement is
            // still on its way.
            std::thread([this, helper = weak.lock()] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                acknowledged_ = true;
                helper->Acknowledge();
            }).detach();
        };
        Testing::UseFakeHelper(*context_, helper_);
    }
    void TearDown() override {
        // Longer than the 200 ms the detached thread sleeps, because that thread writes
        // acknowledged_ through this fixture. Shortening it below that delay would let the write
        // land after the fixture is destroyed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a late acknowledgement
        g_main_context_release(nullptr);
    }

    // Steps until the queue is empty and no switch is pending, delivering the page messages.
    void RunQueue(StateQueue queue) {
        controller_->AssignStateQueue(std::move(queue), true);
        controller_->NextState();
        // At least two ticks run even if nothing is pending at first, and 20 is the ceiling, so a
        // state that never moves on makes the expectations fail instead of hanging the test.
        for (int tick = 0; tick < 20 && (controller_->HasNextState() || tick < 2); ++tick) {
            controller_->Step();
        }
        controller_->Step();
        Testing::DrainMainLoop();
    }

    std::shared_ptr<StateController> controller_;
    Context* context_ = nullptr;
    std::shared_ptr<RecordingShell> shell_;
    std::shared_ptr<FakeHelperConnection> helper_;
    // Atomic because the acknowledging thread sets it while the test thread reads it.
    std::atomic<bool> acknowledged_{false};
    Kestrin::Testing::TempDir temp_{"install-states"};
    // Initialised from temp_, so it must stay declared after it. The directory lives as long as
    // the fixture: Reset hands the same path to each new run.
    fs::path staging_{temp_.Path()};
};

// The install part of the plan, built by hand so that a test needs no downloads. Callers set
// install_total themselves, to 5 with the agent and 4 without, since BuildInstallPlan is not
// involved.
StateQueue MessageStates(bool with_agent) {
    StateQueue queue;
    queue.push(std::make_shared<InstallFilesState>());
    queue.push(std::make_shared<InstallVKKextState>());
    queue.push(std::make_shared<InstallDaemonsState>());
    if (with_agent) queue.push(std::make_shared<InstallAppAgentState>());
    queue.push(std::make_shared<UninstallHelperState>());
    return queue;
}

TEST_F(InstallStatesTest, EachStepAsksTheHelperOnceAndReportsItsShare) {
    for (const bool with_agent : {true, false}) {
        SCOPED_TRACE(with_agent ? "first plan" : "plan after a cancelled download");
        Reset();
        // Each state adds 1.0 to the progress, so the total decides the share shown: 1 of 5 is 20
        // percent, 1 of 4 is 25. A total that disagreed with the queue would not end at 100.
        context_->install_total = with_agent ? 5 : 4;
        context_->install_progress = 0.0;
        RunQueue(MessageStates(with_agent));

        const std::vector<uint64_t> expected =
            with_agent ? std::vector<uint64_t>{kFiles, kKext, kDaemons, kAgent, kUninstall}
                       : std::vector<uint64_t>{kFiles, kKext, kDaemons, kUninstall};
        EXPECT_EQ(helper_->RequestIds(), expected);
        for (const auto& [id, path] : helper_->Requests()) {
            // The removal request is left out because only the install requests are expected to
            // carry the staging path.
            if (id != kUninstall) {
                EXPECT_EQ(path, staging_.string());
            }
        }
        const std::vector<json> shares = with_agent
                                             ? std::vector<json>{20.0, 40.0, 60.0, 80.0, 100.0}
                                             : std::vector<json>{25.0, 50.0, 75.0, 100.0};
        EXPECT_EQ(shell_->Values("installpctres"), shares);
        EXPECT_TRUE(context_->signals.QuitBlocked());
        EXPECT_EQ(shell_->Values("closable").front(), false);
    }
}

TEST_F(InstallStatesTest, TheRemovalWaitIsNotEndedByAnAcknowledgementLeftFromBefore) {
    helper_->Acknowledge();  // left from an abandoned attempt
    context_->install_total = 1;
    StateQueue queue;
    queue.push(std::make_shared<UninstallHelperState>());
    RunQueue(std::move(queue));
    // The flag is set 200 ms after the request, by the thread that then acknowledges it. Finding
    // it true as soon as RunQueue returns shows that the wait outlasted the stale acknowledgement.
    EXPECT_TRUE(acknowledged_) << "the wait ended before this request was acknowledged";
    EXPECT_EQ(shell_->Values("installpctres"), std::vector<json>{100.0});
}

TEST_F(InstallStatesTest, CancellingJumpsToTheCancelledStateWhichAsksTheHelperToLeave) {
    struct Case {
        int cancel_after_requests;
        std::vector<uint64_t> requests;
    } cases[] = {
        {0, {kUninstall}},                 // before the files: close button still hidden
        {2, {kFiles, kKext, kUninstall}},  // between two steps: what was sent stays sent
    };
    for (const auto& test : cases) {
        Reset();
        context_->install_total = 5;
        controller_->AssignStateQueue(MessageStates(true), true);
        controller_->NextState();
        for (int tick = 0; tick < 10; ++tick) {
            // Checked before the step, so with 0 the signal is raised before the first state is
            // entered, and with 2 it is raised once files and kext have been sent. The helper's
            // removal then raises the count to 1 or 3, so the condition no longer matches.
            if (helper_->Requests().size() == static_cast<size_t>(test.cancel_after_requests)) {
                context_->signals.CancelInstall();
            }
            controller_->Step();
        }
        EXPECT_EQ(helper_->RequestIds(), test.requests)
            << "cancelled after " << test.cancel_after_requests;
        EXPECT_TRUE(controller_->HasNextState()) << "the rest of the plan is never run";
        EXPECT_TRUE(context_->signals.QuitBlocked());
        Testing::DrainMainLoop();
        EXPECT_EQ(shell_->Values("installresult"), std::vector<json>{"Installation cancelled"})
            << "the page learns that the run is over";
    }
}

TEST_F(InstallStatesTest, ACancelledDownloadPreparesAFreshRetryWithoutTheLaunchAgent) {
    context_->session_id = "session";
    context_->device_id = "device";
    context_->suggested_device_id = "suggested";
    std::ofstream(staging_ / "partial.zip") << "partial";
    std::ofstream(staging_ / "st") << "the first attempt's store";
    // Raised beforehand because the state under test is expected to clear it; a signal left set
    // would cancel the retry as well.
    context_->signals.CancelDownload();
    context_->download_total = 6;
    context_->download_progress = 3.5;
    context_->install_total = 5;
    StateQueue queue;
    queue.push(std::make_shared<CancelledDownloadState>());
    controller_->AssignStateQueue(std::move(queue), true);
    controller_->NextState();
    controller_->Step();  // enters

    EXPECT_FALSE(context_->signals.DownloadCancelled());
    EXPECT_EQ(context_->download_progress, 0.0);
    EXPECT_EQ(context_->download_total, 6) << "five feeds and the package, counted again";
    EXPECT_EQ(context_->install_total, 4) << "three install steps and the helper's removal";
    EXPECT_TRUE(fs::is_directory(staging_));
    EXPECT_FALSE(fs::exists(staging_ / "partial.zip"));
    EXPECT_TRUE(fs::exists(staging_ / "cdd")) << "the retry's databases are ready";
    // The settings store the product takes over holds the run's identifiers again.
    EXPECT_EQ(Testing::ReadSettings((staging_ / "st").string()),
              (std::map<std::string, std::string>{
                  {"sid", "session"}, {"deid", "device"}, {"sdeid", "suggested"}}));

    controller_->Step();  // no start request: stays
    EXPECT_TRUE(controller_->HasNextState());
    context_->signals.RequestStart();
    controller_->Step();  // starts the retry at the next tick
    // Empties the queue without stepping, just to count it. The retry has 6 downloads, 4 install
    // steps and the completion state, 11 in all; the first is already pending, which leaves 10.
    int states = 0;
    while (controller_->HasNextState()) {
        controller_->NextState();
        ++states;
    }
    EXPECT_EQ(states, 11 - 1) << "the first retry state is pending, ten more are queued";
}

TEST_F(InstallStatesTest, ThePlanCountsSixDownloadsAndFiveInstallSteps) {
    StateQueue plan = BuildInstallPlan(*context_);
    EXPECT_EQ(context_->download_total, 6);
    EXPECT_EQ(context_->install_total, 5);
    std::vector<std::string> names;
    // The pop runs after the loop body, so the reference to the front state stays valid while its
    // name is read. The typeid of the dereferenced state gives the concrete class, not the base.
    for (; !plan.empty(); plan.pop()) {
        const auto& state = *plan.front();
        names.push_back(typeid(state).name());
    }
    // Six downloads, five install steps and the completion state. The agent sits at index 9,
    // behind the downloads at 0 to 5 and three install steps at 6 to 8.
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names[0], typeid(DownloadBlacklistCertificateDefinitionsState).name());
    EXPECT_EQ(names[4], typeid(DownloadYaraDefinitionsState).name());
    EXPECT_EQ(names[5], typeid(DownloadClientState).name());
    EXPECT_EQ(names[9], typeid(InstallAppAgentState).name());
    EXPECT_EQ(names[11], typeid(InstallCompleteState).name());
    for (const char* database : {"cdd", "fdd", "wcdd", "wfdd", "ydd"}) {
        EXPECT_TRUE(fs::exists(staging_ / database)) << database;
    }
}

}  // namespace
}  // namespace Kestrin::ClientInstaller
